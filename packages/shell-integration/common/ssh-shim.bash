export VORN_REMOTE=1
vorn() {
  if [ -x "$HOME/.local/share/vorn/bin/vorn" ]; then "$HOME/.local/share/vorn/bin/vorn" "$@"; return; fi
  local cmd=$1 a dir json enc
  case $cmd in
    view|edit|jump|learn|ignore) shift ;;
    *) printf "vorn %s is not available on a remote host: only view, edit, jump, learn and ignore travel over the terminal.\n" "$cmd" >&2; return 1 ;;
  esac
  dir=$PWD
  for a in "$@" "$dir"; do
    case $a in *\\*|*\"*) echo "vorn: Vorn is not installed on this host, so paths with quotes or backslashes cannot be sent." >&2; return 1 ;; esac
  done
  __vorn_json_str() {
    local LC_ALL=C s=$1 out= c n i
    for ((i = 0; i < ${#s}; i++)); do
      c=${s:i:1}
      case $c in [[:cntrl:]]) printf -v n %d "\"$c"; printf -v c "\\\\u%04x" "$n" ;; esac
      out+=$c
    done
    REPLY="\"$out\""
  }
  json="{\"v\":1,\"cmd\":\"$cmd\",\"args\":["
  local sep=
  for a in "$@"; do __vorn_json_str "$a"; json+="$sep$REPLY"; sep=,; done
  __vorn_json_str "$dir"
  json+="],\"cwd\":$REPLY}"
  enc=$(printf %s "$json" | base64 | tr "+/" "-_" | tr -d "=\n")
  if { printf "\033]8801;vorn;%s\007" "$enc" >/dev/tty; } 2>/dev/null; then :; else printf "\033]8801;vorn;%s\007" "$enc"; fi
  echo "Handed to Vorn on your computer."
}
export -f vorn
exec bash -l
