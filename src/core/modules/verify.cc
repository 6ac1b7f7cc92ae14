/**
 * \brief  Module digests: MD5 of each payload against its record.
 *
 * The digest is libmd's MD5 (the same library the image tool uses to write
 * the digests), linked into the loader: it needs only memcpy and memset.
 */
#include <primeload/verify.h>

#include <primeload/boot_modules.h>
#include <primeload/libc_support.h>

#include <md5.h>
#include <stdio.h>
#include <string.h>

namespace {

bool is_lower_hex(char c)
{ return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

/// A digest string is exactly 32 lowercase hexadecimal digits.
bool well_formed(char const *s)
{
  for (unsigned i = 0; i < Digest_hex_len; ++i)
    if (!is_lower_hex(s[i]))
      return false;
  return s[Digest_hex_len] == '\0';
}

/// A record's digest string for a message: printable characters as they
/// are, every other byte as '?', at most 40 of them.
void print_digest_text(char const *s)
{
  unsigned n = 0;
  for (; s[n] && n < 40; ++n)
    putchar(s[n] >= 0x20 && s[n] < 0x7f ? s[n] : '?');
  if (s[n])
    printf("...");
}

}

Digest_check check_digest(void const *data, kx_umword_t size, char const *expected,
                          char computed[Digest_hex_len + 1])
{
  static char const hex[] = "0123456789abcdef";
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, static_cast<uint8_t const *>(data), size);
  uint8_t d[MD5_DIGEST_LENGTH];
  MD5Final(d, &ctx);
  for (unsigned i = 0; i < MD5_DIGEST_LENGTH; ++i)
    {
      computed[2 * i] = hex[d[i] >> 4];
      computed[2 * i + 1] = hex[d[i] & 0xf];
    }
  computed[Digest_hex_len] = '\0';

  if (!well_formed(expected))
    return Digest_malformed;
  return memcmp(expected, computed, Digest_hex_len) == 0 ? Digest_ok : Digest_mismatch;
}

void verify_modules()
{
  kx_uint64_t bytes = 0;
  unsigned idx = 0;
  for (Mod_info const *m = module_infos; m != mod_end_iter(); ++m, ++idx)
    {
      char const *name = kx_ptr<char const>(static_cast<kx_umword_t>(m->name));
      char const *expected = kx_ptr<char const>(static_cast<kx_umword_t>(m->md5sum_compr));
      char computed[Digest_hex_len + 1];
      Digest_check r = check_digest(kx_ptr<void const>(static_cast<kx_umword_t>(m->start)),
                                    m->size, expected, computed);
      if (r == Digest_ok)
        {
          bytes += m->size;
          continue;
        }

      // One line: the module, then what is wrong with it.
      console_fatal();
      printf("Module %u (", idx);
      print_module_name(name, "unnamed");
      if (r == Digest_malformed)
        {
          printf("): malformed MD5 digest \"");
          print_digest_text(expected);
          panic("\" in its record (32 lowercase hexadecimal digits expected), computed %s",
                computed);
        }
      panic("): MD5 digest mismatch: expected %s, computed %s", expected, computed);
    }
  printf("  Verified %u modules, %llu bytes\n", idx, static_cast<unsigned long long>(bytes));
}
