export VORN_REMOTE=1
S=${VORN_REMOTE_SHELL:-${SHELL:-/bin/sh}}
D=$HOME/.local/share/vorn/bin
case ${S##*/} in
  bash|zsh|sh|dash|ksh|ash) exec "$S" -l -c "PATH=\"$D:\$PATH\"; export PATH; exec \"$S\" -i" ;;
  fish) exec "$S" -l -c "set -gx PATH \"$D\" \$PATH; exec \"$S\" -i" ;;
  *) PATH="$D:$PATH"; export PATH; exec "$S" -l ;;
esac
