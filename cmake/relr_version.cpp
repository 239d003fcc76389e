// Names glibc's GLIBC_ABI_DT_RELR version. glibc's loader refuses a binary
// with packed relative relocations (DT_RELR) unless it needs that version,
// and the linkers used here pack the relocations without adding the need.
extern "C" const char ruvak_relr_version;
__asm__(".symver ruvak_relr_version, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern "C" __attribute__((used)) const void* const ruvak_relr_version_need = &ruvak_relr_version;
