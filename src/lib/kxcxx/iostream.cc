/**
 * \brief  Number writers of the stream back end, and the two streams.
 */
#include <kx/iostream.h>

namespace Kx {

// Plain storage: BasicOStream has a trivial default constructor, so these
// are zero-filled at load time and no static constructor touches them.
BasicOStream cout;
BasicOStream cerr;

}

namespace {

char const hex_chars[] = "0123456789abcdef";

/// Digits of u in base, written backwards from end; at most max of them.
/// Returns the number of digits (at least one: 0 gives "0").
unsigned put_digits(char *end, unsigned long long u, unsigned base, unsigned max)
{
  unsigned n = 0;
  do
    {
      *--end = hex_chars[u % base];
      u /= base;
      ++n;
    }
  while (u && n < max);
  return n;
}

unsigned checked_base(unsigned base)
{ return base >= 2 && base <= 16 ? base : 10; }

// The stream library's initialiser.
struct Iostream_initializer
{
  Iostream_initializer() { Kx::iostream_init(); }
} iostream_initializer;

}

void Kx::BasicOStream::write(char const *str, kx_umword_t len)
{ if (iob) iob->write(str, len); }

void Kx::BasicOStream::write_unsigned(unsigned long long u)
{ if (iob) iob->write(u, 0); }

void Kx::BasicOStream::write_signed(long long v)
{ if (iob) iob->write(v, 0); }

void Kx::BasicOStream::write(IOModifier m)
{ if (iob) iob->write(m); }

void Kx::IOBackend::write(IOModifier m)
{
  if (m == dec)
    int_mode = 10;
  else if (m == hex)
    int_mode = 16;
}

void Kx::IOBackend::write(unsigned long long u, int)
{
  char buf[20];
  unsigned n = put_digits(buf + sizeof(buf), u, checked_base(int_mode), sizeof(buf));
  write(buf + sizeof(buf) - n, n);
}

void Kx::IOBackend::write(long long u, int)
{
  char buf[21];
  // 0 - u in unsigned arithmetic is the magnitude even of the most negative
  // value.
  unsigned long long mag = u < 0 ? 0ULL - static_cast<unsigned long long>(u)
                                 : static_cast<unsigned long long>(u);
  unsigned n = put_digits(buf + sizeof(buf), mag, checked_base(int_mode), 20);
  if (u < 0)
    buf[sizeof(buf) - ++n] = '-';
  write(buf + sizeof(buf) - n, n);
}

void Kx::IOBackend::write(unsigned long long u, unsigned char base,
                          unsigned char len, char pad)
{
  enum { Max = 30 };
  char buf[Max];
  char *end = buf + Max;
  unsigned n = put_digits(end, u, checked_base(base), Max);

  if (len == 0)
    {
      write(end - n, n);
      return;
    }

  unsigned want = len > Max ? unsigned(Max) : len;
  while (n < want)
    end[-int(++n)] = pad;
  write(end - want, want);
}
