/* The waiting of the library's lock (zyvela/quarks/synchronization/tCriticalSection.cpp), step by
   step, for spin: N threads enter and leave it ITER times each, with K grant words (fewer than
   the threads, so tickets share words as they do past 16 sleepers). spin looks at every
   interleaving for two threads inside at once (the assertion) and for a thread that waits for
   ever: a state where some threads are blocked and none can move (an invalid end state), which a
   lost wake-up gives. Each shared word is read or written in a step of its own, as the code does;
   the words follow x86-64's order for the operations the code uses (interlocked ones and plain
   loads and stores of aligned words), which for these steps is sequential consistency.
   What time decides (rotationDue, callOverdue) may answer either way. WaitOnAddress may return
   without a wake-up when SPURIOUS is 1. The critical section itself is one word: entered when
   free (or by its owner), left by its owner. Run by scripts/test-checks.d/65-lock-model. */
#ifndef N
#define N 3
#endif
#ifndef K
#define K 1
#endif
#ifndef ITER
#define ITER 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 0
#endif

byte cs = 0;        /* the critical section: its owner's id, 0 while free */
byte csDepth = 0;
byte owner = 0;     /* tCriticalSection::owner */
byte depth = 0;
byte waiters = 0;
byte candidacy = 0;
byte calling = 0;
byte tail = 0;
byte head = 0;
byte grants[K];
byte sleepOn[N];    /* what each thread sleeps on in WaitOnAddress: 0 nothing, 1 candidacy, 2 + w grants[w] */
byte inside = 0;

/* WaitOnAddress(address, &expected): sleeps unless the word differs, until a wake names it. */
inline waitOn(address, word, expected) {
  atomic {
    if
    :: word != expected -> skip
    :: else -> sleepOn[me] = address
    fi
  }
  if
  :: sleepOn[me] == 0
  :: SPURIOUS -> sleepOn[me] = 0
  fi
}

inline wakeAll(address) {
  d_step {
    i = 0;
    do
    :: i < N -> if :: sleepOn[i] == address -> sleepOn[i] = 0 :: else fi; i++
    :: else -> break
    od;
    i = 0
  }
}

inline wakeSingle(address) {
  d_step {
    i = 0;
    do
    :: i < N && sleepOn[i] == address -> sleepOn[i] = 0; break
    :: i < N && sleepOn[i] != address -> i++
    :: i >= N -> break
    od;
    i = 0
  }
}

inline tryEnterCS(ok) {
  atomic {
    if
    :: cs == 0 -> cs = id; csDepth = 1; ok = 1
    :: cs == id -> csDepth++; ok = 1
    :: else -> ok = 0
    fi
  }
}

inline enterCS() {
  atomic {
    if
    :: cs == id -> csDepth++
    :: else -> cs == 0; cs = id; csDepth = 1
    fi
  }
}

inline leaveCS() {
  atomic {
    csDepth--;
    if :: csDepth == 0 -> cs = 0 :: else fi
  }
}

/* callNext */
inline callNext() {
  made = 0;
  atomic { if :: calling == 0 -> calling = 1; made = 2 :: else fi }
  if
  :: made == 2 ->
    do
    :: next = head;
       if
       :: next != tail ->
          head = next + 1;
          grants[next % K] = next + 1;
          wakeAll(2 + next % K);
          made = 1; next = 0;
          break
       :: else ->
          calling = 0;
          if
          :: tail == next -> made = 0; next = 0; break
          :: else ->
             atomic { if :: calling == 0 -> calling = 1 :: else -> made = 0 fi };
             if :: made == 0 -> next = 0; break :: else fi
          fi
       fi
    od
  :: else
  fi
}

/* if (rotationDue()) callNext(); */
inline maybeRotate() {
  if
  :: callNext()
  :: skip
  fi
}

/* callOverdue: "yes" only while a call is under way with others behind it, and then either way */
inline callOverdue(late) {
  late = 0;
  c = calling;
  if
  :: c != 0 ->
     c = head;
     if
     :: c != tail -> if :: late = 1 :: skip fi
     :: else
     fi
  :: else
  fi;
  c = 0
}

inline becomeCandidate() {
  enterCS();
  candidacy = 0;
  if :: calling != 0 -> wakeSingle(1) :: else fi
}

proctype Thread(byte me) {
  byte id = me + 1;
  byte iter = 0;
  bit ok;
  bit last;
  bit late;
  byte ticket, seen, next, made, i, c;

  do
  :: iter == ITER -> break
  :: else ->
    /* enter(): the inline test */
    if
    :: waiters != 0 -> goto contended
    :: else
    fi;
    tryEnterCS(ok);
    if :: ok -> goto entered :: else fi;
contended:
    /* enterAgainOrFree */
    if
    :: owner == id -> enterCS(); goto entered
    :: else
    fi;
    if
    :: candidacy != 0
    :: else ->
       callOverdue(late);
       if
       :: late == 0 ->
          tryEnterCS(ok);
          if :: ok -> maybeRotate(); goto entered :: else fi
       :: else -> late = 0
       fi
    fi;
    /* enterContended */
    waiters++;
    maybeRotate();
    c = calling;
    if
    :: c == 0 ->
       atomic { if :: candidacy == 0 -> candidacy = 1; ok = 1 :: else -> ok = 0 fi }
    :: else -> ok = 0
    fi;
    if
    :: ok -> becomeCandidate(); goto counted
    :: else
    fi;
    c = calling;
    if
    :: c != 0 ->
       c = candidacy;
       if
       :: c == 0 ->
          callOverdue(late);
          if
          :: late == 0 -> tryEnterCS(ok); if :: ok -> goto counted :: else fi
          :: else -> late = 0
          fi
       :: else
       fi
    :: else
    fi;
    /* waitInLine */
    atomic { ticket = tail; tail++ }
    c = candidacy;
    if
    :: c == 0 -> c = calling; if :: c == 0 -> callNext() :: else fi
    :: else
    fi;
    do
    :: seen = grants[ticket % K];
       if
       :: seen == ticket + 1 -> seen = 0; break
       :: else -> waitOn(2 + ticket % K, grants[ticket % K], seen)
       fi
    od;
    do
    :: atomic { if :: candidacy == 0 -> candidacy = 1; ok = 1 :: else -> ok = 0 fi };
       if
       :: ok -> break
       :: else -> waitOn(1, candidacy, 1)
       fi
    od;
    ticket = 0;
    calling = 0;
    becomeCandidate();
counted:
    waiters--;
entered:
    c = 0; made = 0; ok = 0;
    depth++;
    if :: depth == 1 -> owner = id :: else fi;
    assert(inside == 0);
    inside = 1;
    if
    :: skip
    :: /* the owner enters again, and leaves once */
       if
       :: waiters != 0 -> assert(owner == id); enterCS()
       :: else -> tryEnterCS(ok); assert(ok)
       fi;
       ok = 0;
       depth++;
       depth--;
       leaveCS()
    fi;
    inside = 0;
    /* leave() */
    depth--;
    last = (depth == 0);
    if :: last -> owner = 0 :: else fi;
    leaveCS();
    if
    :: last && waiters != 0 ->
       /* leaveContended */
       c = head;
       if
       :: c != tail ->
          c = candidacy;
          if
          :: c == 0 -> c = calling; if :: c == 0 -> callNext() :: else fi
          :: else
          fi
       :: else
       fi
    :: else
    fi;
    c = 0; made = 0; last = 0;
    iter++
  od
}

init {
  atomic {
    byte t = 0;
    do
    :: t < N -> run Thread(t); t++
    :: else -> break
    od
  }
}
