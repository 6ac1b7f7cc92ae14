/**
 * \brief  Small stream output: Kx::cout, Kx::cerr and their back end.
 *
 * A stream is a pointer to a back end; the back end turns numbers into text
 * and hands the finished text to its virtual write(). Streams without a back
 * end print nothing. Kx::cout and Kx::cerr are plain zero-filled storage
 * until iostream_init() (run by a static constructor) builds them in place,
 * so using them earlier is harmless and silent.
 */
#pragma once

#include <primeload/types.h>

namespace Kx {

/// Number base switch for streams, compared by mod.
struct IOModifier
{
  int mod;

  IOModifier() = default;
  explicit IOModifier(int m) : mod(m) {}

  bool operator==(IOModifier const &o) const { return mod == o.mod; }
  bool operator!=(IOModifier const &o) const { return mod != o.mod; }
};

/// Set by a static constructor: hex.mod = 16, dec.mod = 10.
extern IOModifier const hex;
extern IOModifier const dec;

class IOBackend
{
public:
  virtual ~IOBackend() = default;
  virtual void write(char const *str, kx_umword_t len) = 0;

  /// dec: integers in base 10 from now on; hex: base 16; anything else:
  /// no change.
  void write(IOModifier m);

  /// Digits of u in base int_mode, most significant first, no prefix or
  /// fill; 0 is "0". len is not used.
  void write(unsigned long long u, int len);

  /// As above for the magnitude of u, with "-" in front when negative.
  void write(long long u, int len);

  /// Digits of u in base (2 to 16; other bases count as 10), at most 30.
  /// len 0: the digits as they are; otherwise exactly len characters
  /// (len above 30 counts as 30): pad in front of short numbers, only the
  /// least significant len digits of long ones.
  void write(unsigned long long u, unsigned char base, unsigned char len,
             char pad);

  /// Base for integers: 10 or 16.
  int int_mode;
};

class BasicOStream
{
public:
  BasicOStream() = default;
  explicit BasicOStream(IOBackend *b) : iob(b) {}

  // Out of line: the back ends' virtual calls stay in the library.
  void write(char const *str, kx_umword_t len);
  void write_unsigned(unsigned long long u);
  void write_signed(long long v);
  void write(IOModifier m);

  /// Null: the stream prints nothing.
  IOBackend *iob;
};

/// Build the back end, cout and cerr; once only, later calls do nothing.
void iostream_init();

extern BasicOStream cout;
extern BasicOStream cerr;

inline BasicOStream &operator<<(BasicOStream &s, char const *str)
{
  if (str)
    {
      kx_umword_t n = 0;
      while (str[n])
        ++n;
      s.write(str, n);
    }
  return s;
}

inline BasicOStream &operator<<(BasicOStream &s, char c)
{ s.write(&c, 1); return s; }

inline BasicOStream &operator<<(BasicOStream &s, IOModifier m)
{ s.write(m); return s; }

inline BasicOStream &operator<<(BasicOStream &s, int v)
{ s.write_signed(v); return s; }
inline BasicOStream &operator<<(BasicOStream &s, long v)
{ s.write_signed(v); return s; }
inline BasicOStream &operator<<(BasicOStream &s, long long v)
{ s.write_signed(v); return s; }

inline BasicOStream &operator<<(BasicOStream &s, unsigned v)
{ s.write_unsigned(v); return s; }
inline BasicOStream &operator<<(BasicOStream &s, unsigned long v)
{ s.write_unsigned(v); return s; }
inline BasicOStream &operator<<(BasicOStream &s, unsigned long long v)
{ s.write_unsigned(v); return s; }

}
