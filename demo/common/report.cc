/*
 * Quoted texts in report lines.
 */
#include <stdio.h>

#include <demo/report.h>

namespace Demo {

void print_quoted(char const *s, size_t max)
{
  putchar('"');
  // The limit is tested before the byte is read, so a field of exactly max bytes without a NUL is
  // not overrun.
  for (size_t i = 0; i < max && s[i]; ++i)
    {
      // Unsigned, so that byte 0xc3 is printed as \xc3 and not sign-extended.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\')
        printf("\\%c", c);
      else if (c < 0x20 || c > 0x7e)
        printf("\\x%02x", c);
      else
        putchar(c);
    }
  putchar('"');
}

void print_cmdline(uint64_t addr)
{
  if (!addr)
    fputs("none", stdout);
  else
    print_quoted(reinterpret_cast<char const *>(static_cast<uintptr_t>(addr)));
}

}
