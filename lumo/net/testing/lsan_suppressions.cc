// LeakSanitizer suppressions for the net tests (read only in sanitizer
// builds). gss-ntlmssp leaks a few KiB of OpenSSL state inside each
// gss_acquire_cred_with_password, after gss_release_cred; the stacks end in
// libcrypto (built without frame pointers), so the module names are what
// can be matched. Nothing of lumo allocates through libcrypto.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libcrypto.so\n";
}
