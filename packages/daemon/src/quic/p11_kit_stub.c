/* Stand-ins for p11-kit in the static executable: Debian ships no
 * libp11-kit.a, and GnuTLS only reaches these for PKCS#11 tokens, which the
 * listener never uses (its key comes from memory). Every call fails or
 * returns nothing. */
#include <stddef.h>

#define P11_FAIL_PTR(name) void *name(void) { return NULL; }
#define P11_FAIL_INT(name) int name(void) { return -1; }
#define P11_ZERO(name) size_t name(void) { return 0; }
#define P11_NOTHING(name) void name(void) {}

P11_FAIL_PTR(p11_kit_config_option)
P11_FAIL_PTR(p11_kit_message)
P11_FAIL_PTR(p11_kit_module_get_name)
P11_FAIL_PTR(p11_kit_module_load)
P11_FAIL_PTR(p11_kit_modules_load)
P11_FAIL_PTR(p11_kit_pin_file_callback)
P11_FAIL_PTR(p11_kit_pin_get_value)
P11_FAIL_PTR(p11_kit_pin_new_for_string)
P11_FAIL_PTR(p11_kit_pin_request)
P11_FAIL_PTR(p11_kit_space_strdup)
P11_FAIL_PTR(p11_kit_uri_get_attribute)
P11_FAIL_PTR(p11_kit_uri_get_attributes)
P11_FAIL_PTR(p11_kit_uri_get_module_info)
P11_FAIL_PTR(p11_kit_uri_get_pin_source)
P11_FAIL_PTR(p11_kit_uri_get_pin_value)
P11_FAIL_PTR(p11_kit_uri_get_token_info)
P11_FAIL_PTR(p11_kit_uri_new)

/* CK_RV: any non-zero value is an error; 5 is CKR_GENERAL_ERROR. */
unsigned long p11_kit_module_finalize(void) { return 5; }
P11_FAIL_INT(p11_kit_module_get_flags)
P11_FAIL_INT(p11_kit_pin_register_callback)
P11_FAIL_INT(p11_kit_uri_format)
P11_FAIL_INT(p11_kit_uri_parse)
P11_FAIL_INT(p11_kit_uri_set_attribute)
int p11_kit_uri_match_module_info(void) { return 0; }
int p11_kit_uri_match_token_info(void) { return 0; }
P11_ZERO(p11_kit_pin_get_length)
P11_ZERO(p11_kit_space_strlen)

P11_NOTHING(p11_kit_module_release)
P11_NOTHING(p11_kit_pin_unref)
P11_NOTHING(p11_kit_pin_unregister_callback)
P11_NOTHING(p11_kit_uri_free)

const char *p11_kit_strerror(void) { return "PKCS#11 is not available in this build"; }
