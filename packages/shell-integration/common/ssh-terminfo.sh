if infocmp "$vorn_term" >/dev/null 2>&1; then exit 0; fi
command -v tic >/dev/null 2>&1 || exit 1
mkdir -p "$HOME/.terminfo" || exit 1
tic -x /dev/stdin >/dev/null 2>&1 || exit 1
if command -v infocmp >/dev/null 2>&1; then
  if ! infocmp "$vorn_term" 2>/dev/null | grep -q "clear="; then
    rm -f "$HOME/.terminfo/"*/"$vorn_term"
    exit 1
  fi
fi
exit 0
