# vornd: fish entry point of shell integration.
#
# fish finds this vendor configuration file because the daemon put the
# integration directory in front of XDG_DATA_DIRS; it runs before the user's
# config.fish. It gives the children back the XDG_DATA_DIRS they would have
# seen and loads the payload. The user's configuration is never edited.

function __vorn_restore_xdg_data_dir
    set -q VORN_FISH_XDG_RESTORE; or return 0
    if set -q VORN_FISH_XDG_ORIG
        # One text, not a path list: children inherit the same bytes.
        set -gx XDG_DATA_DIRS "$VORN_FISH_XDG_ORIG"
        set -e VORN_FISH_XDG_ORIG
    else
        set -e -g XDG_DATA_DIRS
    end
    set -e VORN_FISH_XDG_RESTORE
end
__vorn_restore_xdg_data_dir
functions -e __vorn_restore_xdg_data_dir

# Three levels up: vendor_conf.d, fish, the integration directory.
set -l __vorn_payload
set -l __vorn_self (status filename)
if test -n "$__vorn_self"
    set __vorn_self (builtin realpath -- $__vorn_self 2>/dev/null)
    and set __vorn_payload (string replace -r '(/[^/]*){3}$' '' -- $__vorn_self)/vorn-integration.fish
end
if not test -n "$__vorn_payload" -a -r "$__vorn_payload"
    and set -q VORN_SHELL_INTEGRATION
    set __vorn_payload $VORN_SHELL_INTEGRATION/vorn-integration.fish
end
if test -n "$__vorn_payload" -a -r "$__vorn_payload"
    source $__vorn_payload
end
