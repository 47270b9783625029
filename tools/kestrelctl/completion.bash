# bash completion for kestrelctl: its commands and options, the attribute names of the catalogue
# in use (--catalogue FILE on the line, else the default one) and the devices that list shows.
# Names and devices come from kestrelctl itself ("kestrelctl __complete attributes|devices").

# The program word as the shell would run it: quotes and backslashes taken away, a leading ~
# expanded ("/opt/my tools/kestrelctl", '/opt/my tools/kestrelctl', /opt/my\ tools/kestrelctl).
_kestrelctl_program() {
  local word=$1 plain="" quote="" i c
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then
        quote=""
      elif [[ $c == '\' && $quote == '"' && $((i + 1)) -lt ${#word} ]]; then
        ((i++))
        plain+=${word:i:1}
      else
        plain+=$c
      fi
    elif [[ $c == '"' || $c == "'" ]]; then
      quote=$c
    elif [[ $c == '\' ]]; then
      ((i++))
      plain+=${word:i:1}
    else
      plain+=$c
    fi
  done
  [[ $plain == "~/"* ]] && plain=$HOME/${plain#"~/"}
  printf '%s' "$plain"
}

_kestrelctl() {
  # bash splits words at ':', which locations (03:00.0) contain: work on the line itself, after
  # the program word (which may be a path with spaces, quoted or escaped).
  local line=${COMP_LINE:0:COMP_POINT}
  line=${line#"${line%%[![:space:]]*}"}
  local typed=${COMP_WORDS[0]}
  local prog
  prog=$(_kestrelctl_program "$typed")
  [[ -n $prog ]] || prog=kestrelctl
  if [[ -n $typed && $line == "$typed"* ]]; then
    line=${line:${#typed}}
  else
    line=${line#*[[:space:]]}
  fi
  local -a words
  read -r -a words <<<"$line"
  words=("$prog" "${words[@]}")
  local cur=""
  if [[ $line != *[[:space:]] && -n $line && ${#words[@]} -gt 1 ]]; then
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
          mapfile -t offer < <("$prog" ${catalogue:+--catalogue "$catalogue"} __complete "$what" 2>/dev/null)
        elif [[ $sub == load ]]; then
          files=1
        fi
        ;;
    esac
  fi

  if ((files)); then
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

complete -F _kestrelctl kestrelctl
