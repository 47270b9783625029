# bash completion for kestrelctl: its commands and options, the attribute names of the catalogue
# in use (--catalogue FILE on the line, else the default one) and the devices that list shows.
# Names and devices come from kestrelctl itself ("kestrelctl __complete attributes|devices").

# The words of a command line as the shell will pass them to the program, quotes and
# backslashes taken away ("/opt/my tools/kestrelctl", '/opt/my tools/kestrelctl' and
# /opt/my\ tools/kestrelctl are one word), in _kestrelctl_words; a ~/ that starts a finished word
# unquoted is expanded. _kestrelctl_partial is 1 when the line ends inside its last word, the one
# being completed, which keeps its ~ (bash's file completion expands it itself).
_kestrelctl_split() {
  local line=$1 word="" quote="" started=0 tilde=0 i c
  _kestrelctl_words=()
  _kestrelctl_partial=0
  for ((i = 0; i <= ${#line}; i++)); do
    c=${line:i:1}
    if ((i == ${#line})) || [[ -z $quote && $c == [[:space:]] ]]; then
      if ((started)); then
        ((tilde)) && [[ $word == "~/"* ]] && ((i < ${#line})) && word=$HOME/${word#"~/"}
        _kestrelctl_words+=("$word")
        ((i == ${#line})) && _kestrelctl_partial=1
      fi
      word="" started=0 tilde=0
      continue
    fi
    ((started)) || { started=1; [[ $c == "~" ]] && tilde=1; }
    if [[ $quote == "'" ]]; then
      [[ $c == "'" ]] && quote="" || word+=$c
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == '\' && ${line:i+1:1} == [\$\`\"\\] ]]; then
        ((i++))
        word+=${line:i:1}
      else
        word+=$c
      fi
    elif [[ $c == '"' || $c == "'" ]]; then
      quote=$c
    elif [[ $c == '\' ]]; then
      ((i++))
      word+=${line:i:1}
    else
      word+=$c
    fi
  done
}

_kestrelctl() {
  # bash splits words at ':' and '=', which locations (03:00.0) and options contain, and hands
  # them over quoted as typed: the line itself is split here, as the shell will split it.
  _kestrelctl_split "${COMP_LINE:0:COMP_POINT}"
  local -a words=("${_kestrelctl_words[@]}")
  local prog=${words[0]:-kestrelctl}
  local cur=""
  if ((_kestrelctl_partial && ${#words[@]} > 1)); then
    cur=${words[-1]}
    unset 'words[-1]'
  fi

  local catalogue="" command="" sub="" expect="" skip=0
  local -a positionals=()
  local word
  for word in "${words[@]:1}"; do
    if ((skip > 0)); then
      ((skip--))
      [[ $expect == catalogue ]] && catalogue=$word
      expect=""
      continue
    fi
    case $word in
      --catalogue) skip=1; expect=catalogue; continue ;;
      --catalogue=*) catalogue=${word#--catalogue=}; continue ;;
      -s|-d|--interval|--firmware-version) skip=1; continue ;;
      --values) skip=2; continue ;;
      -*) continue ;;
    esac
    if [[ -z $command ]]; then
      command=$word
    elif [[ $command == firmware && -z $sub ]]; then
      sub=$word
    else
      positionals+=("$word")
    fi
  done

  local -a offer=()
  local files=0
  if ((skip > 0)); then
    # An option's value: a file for --catalogue; nothing to offer for -s, -d, --interval, ...
    [[ $expect == catalogue ]] && files=1
  elif [[ $cur == --catalogue=* ]]; then
    files=1
    cur=${cur#--catalogue=}  # bash replaces what follows the '='
  elif [[ $cur == -* ]]; then
    case $command${sub:+ $sub} in
      "") offer=(--json --catalogue --version --help) ;;
      list) offer=(-v --verbose -t --tree -s -d --json --help) ;;
      show|watch) offer=(--json --help); [[ $command == watch ]] && offer+=(--interval) ;;
      get|set) offer=(--u32 --text --raw --json --help) ;;
      "firmware load") offer=(--firmware-version --values --apply --dry-run --json --help) ;;
      *) offer=(--json --help) ;;
    esac
  elif [[ -z $command ]]; then
    offer=(list show get set firmware watch)
  elif [[ $command == firmware && -z $sub ]]; then
    offer=(load apply)
  else
    case ${#positionals[@]} in
      0)
        if [[ $command =~ ^(show|get|set|firmware)$ ]]; then
          mapfile -t offer < <("$prog" __complete devices 2>/dev/null)
        fi
        ;;
      1)
        if [[ $command == get || $command == set ]]; then
          local what=attributes
          [[ $command == set ]] && what=writable-attributes
          mapfile -t offer < <("$prog" ${catalogue:+--catalogue "$catalogue"} __complete "$what" \
            2>/dev/null)
        elif [[ $sub == load ]]; then
          files=1
        fi
        ;;
    esac
  fi

  if ((files)); then
    # As file names: bash quotes what it puts in (a space, say) and ends a folder with '/'.
    compopt -o filenames 2>/dev/null || true
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi
  mapfile -t COMPREPLY < <(compgen -W "${offer[*]}" -- "$cur")
  # What bash replaces is the part of the word after its last ':'.
  if [[ $cur == *:* ]]; then
    local prefix=${cur%"${cur##*:}"} i
    for i in "${!COMPREPLY[@]}"; do
      COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
    done
  fi
  return 0
}

# bash looks the program word up as typed, quotes and all, and then the part after its last '/':
# "/opt/my tools/kestrelctl" and '/opt/my tools/kestrelctl' end in kestrelctl" and kestrelctl'.
complete -F _kestrelctl kestrelctl 'kestrelctl"' "kestrelctl'"
