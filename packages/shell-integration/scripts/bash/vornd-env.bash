# vornd: bash entry point of shell integration.
#
# bash reads this file before any start-up file: through ENV in POSIX mode
# (bash 4 and newer, started as `bash --posix -l`) or through --rcfile (older
# bash). It undoes that trick, runs the start-up files bash would have run
# itself, and then loads the payload, so that its hooks come last. The user's
# files are never edited. Builtins are called through `builtin`: the user's
# functions and aliases are live once their files have run. Works from 3.2 on.

# A plain sh that inherited ENV must not run any of this.
if builtin test -n "${VORN_BASH_INJECT-}" && builtin test -n "${BASH_VERSION-}"; then
  __vorn_inject_mode=$VORN_BASH_INJECT
  builtin unset VORN_BASH_INJECT

  if builtin test "$__vorn_inject_mode" = posix; then
    builtin unset ENV POSIXLY_CORRECT
    # Set, even to an empty text: the user had an ENV of their own.
    if builtin test -n "${VORN_BASH_ENV+set}"; then
      builtin export ENV="$VORN_BASH_ENV"
      builtin unset VORN_BASH_ENV
    fi
    builtin set +o posix
    builtin shopt -u inherit_errexit 2>/dev/null
    # The daemon exported HISTFILE only because POSIX mode has no default.
    if builtin test -n "${VORN_BASH_UNEXPORT_HISTFILE-}"; then
      builtin export -n HISTFILE
      builtin unset VORN_BASH_UNEXPORT_HISTFILE
    fi
  fi

  if builtin shopt -q login_shell || builtin test "$__vorn_inject_mode" = rcfile; then
    if builtin test -r /etc/profile; then builtin source /etc/profile; fi
    for __vorn_startup in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile"; do
      if builtin test -r "$__vorn_startup"; then
        builtin source "$__vorn_startup"
        break
      fi
    done
  else
    for __vorn_startup in /etc/bash.bashrc /etc/bash/bashrc; do
      if builtin test -r "$__vorn_startup"; then
        builtin source "$__vorn_startup"
        break
      fi
    done
    if builtin test -r "$HOME/.bashrc"; then builtin source "$HOME/.bashrc"; fi
  fi

  if builtin test -n "${VORN_SHELL_INTEGRATION-}" &&
     builtin test -r "$VORN_SHELL_INTEGRATION/vorn-integration.bash"; then
    builtin source "$VORN_SHELL_INTEGRATION/vorn-integration.bash"
  fi
  builtin unset __vorn_inject_mode __vorn_startup
fi
