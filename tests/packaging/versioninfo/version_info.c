/* Prints the version resource of a Windows image as Explorer reads it, through
 * GetFileVersionInfo and VerQueryValue: the fixed file and product versions, then each string of
 * the first language and code page the image lists, one "Name=value" per line.
 *   version_info IMAGE */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static const char* const names[] = {"CompanyName", "FileDescription", "FileVersion", "InternalName",
                                    "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: version_info IMAGE\n");
    return 2;
  }
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size == 0) {
    fprintf(stderr, "version_info: %s has no version resource (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  void* block = malloc(size);
  if (!block || !GetFileVersionInfoA(argv[1], 0, size, block)) {
    fprintf(stderr, "version_info: GetFileVersionInfo failed on %s (error %lu)\n", argv[1], GetLastError());
    free(block);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!VerQueryValueA(block, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    fprintf(stderr, "version_info: no fixed file information in %s\n", argv[1]);
    free(block);
    return 1;
  }
  printf("fixed FileVersion=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
         HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  printf("fixed ProductVersion=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwProductVersionMS),
         LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
  printf("fixed FileType=%s\n", fixed->dwFileType == VFT_DLL ? "dll" : fixed->dwFileType == VFT_APP ? "app" : "other");

  struct {
    WORD language;
    WORD codePage;
  }* translations = NULL;
  if (!VerQueryValueA(block, "\\VarFileInfo\\Translation", (void**)&translations, &length) ||
      length < sizeof *translations) {
    fprintf(stderr, "version_info: no translation listed in %s\n", argv[1]);
    free(block);
    return 1;
  }
  int missing = 0;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char query[128];
    snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language,
             translations[0].codePage, names[i]);
    char* value = NULL;
    if (VerQueryValueA(block, query, (void**)&value, &length) && value) {
      printf("%s=%s\n", names[i], value);
    } else {
      printf("%s is missing\n", names[i]);
      missing = 1;
    }
  }
  free(block);
  return missing;
}
