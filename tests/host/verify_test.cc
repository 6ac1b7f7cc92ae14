// "-verify": one payload against its digest string, and every module of a
// module image in simulated RAM, against digests computed here with the
// host's libmd.

#include <primeload/boot_modules.h>
#include <primeload/verify.h>

#include <gtest/gtest.h>

#include <md5.h>

#include <cstring>
#include <string>
#include <vector>

#include "module_image_builder.h"
#include "panic_catcher.h"
#include "sim_ram.h"

namespace {

std::string host_md5(std::vector<kx_uint8_t> const &data)
{
  char hex[MD5_DIGEST_STRING_LENGTH];
  MD5Data(data.data(), data.size(), hex);
  return hex;
}

/// n bytes that differ from each other and from any fill.
std::vector<kx_uint8_t> pattern(size_t n)
{
  std::vector<kx_uint8_t> v(n);
  // As 7 is odd, the 256 bytes of an aligned block all differ, and i >> 8 shifts the next block by
  // one: byte 0 is 0, byte 256 is 1. The sequence repeats after 64 KiB.
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<kx_uint8_t>(i * 7 + (i >> 8));
  return v;
}

struct Digest_case
{
  char const *what;
  size_t size;
  int damage;           ///< -1: none; otherwise the byte that gets flipped
  std::string digest;   ///< empty: the right one
  Digest_check expect;
};

class Check_digest : public testing::TestWithParam<Digest_case> {};

TEST_P(Check_digest, AgainstTheHostLibrary)
{
  Digest_case const &c = GetParam();
  std::vector<kx_uint8_t> data = pattern(c.size);
  // Taken before the damage below, so a flipped byte makes the data disagree with the expected
  // digest.
  std::string const right = host_md5(data);
  std::string const expected = c.digest.empty() ? right : c.digest;
  if (c.damage >= 0)
    data[c.damage] ^= 0x40;

  char computed[Digest_hex_len + 1];
  EXPECT_EQ(check_digest(data.data(), data.size(), expected.c_str(), computed), c.expect);
  // The computed digest must be filled in for every outcome, a malformed expected digest included,
  // because the error messages print it.
  EXPECT_EQ(std::string(computed), host_md5(data));
}

std::string upper(std::string s)
{
  // toupper() is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char &ch : s)
    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string const Of_one_byte = host_md5(pattern(1));

// The flipped byte at index 1 << 20 is the last one, so a check that stopped after 1 MiB would
// miss it. The short, long and upper-case digests derive from the right one, so only their form is
// wrong.
INSTANTIATE_TEST_SUITE_P(
  Cases, Check_digest,
  testing::Values(
    Digest_case{ "one_byte", 1, -1, "", Digest_ok },
    Digest_case{ "one_mib_and_one", (1u << 20) + 1, -1, "", Digest_ok },
    Digest_case{ "one_mib_and_one_last_byte_flipped", (1u << 20) + 1, 1 << 20, "",
                 Digest_mismatch },
    Digest_case{ "one_byte_flipped", 1, 0, "", Digest_mismatch },
    Digest_case{ "empty_payload", 0, -1, "", Digest_ok },
    Digest_case{ "digest_one_short", 1, -1, Of_one_byte.substr(0, 31), Digest_malformed },
    Digest_case{ "digest_one_long", 1, -1, Of_one_byte + "0", Digest_malformed },
    Digest_case{ "digest_upper_case", 1, -1, upper(Of_one_byte), Digest_malformed },
    Digest_case{ "digest_not_hex", 1, -1, "x", Digest_malformed }),
  [](testing::TestParamInfo<Digest_case> const &i) { return std::string(i.param.what); });

// ---- every module of an image ------------------------------------------

constexpr kx_umword_t Base = 0x41000000;

// Builds a three-module image in simulated RAM and registers it. mem is declared first because the
// image is written into it.
struct Verify_modules : testing::Test
{
  SimRam mem { Base, 0x400000 };
  Built_image img;

  Verify_modules()
  {
    Test_image_plan plan;
    plan.mods = {
      { Mod_info_flag_mod_kernel, "corvax", "corvax -x", pattern(0x1801) },
      { Mod_info_flag_mod_unspec, "data.bin", "data.bin a", pattern(0x10) },
      { Mod_info_flag_mod_unspec, "big.bin", "big.bin", pattern(0x200001) },
    };
    img = build_module_image(plan);
    // The builder writes placeholder digests: put in the real ones.
    for (size_t i = 0; i < plan.mods.size(); ++i)
      {
        std::string d = host_md5(plan.mods[i].payload);
        // d.size() + 1 copies the terminator too; the record holds a C string.
        memcpy(kx_ptr<char>(img.mods[i].md5_compr), d.c_str(), d.size() + 1);
      }
    // verify_modules() takes no arguments: it works on the image registered here.
    init_modules_infos(&img.info, Base, img.end);
  }

  // These point into the simulated RAM, so writing through them changes the image that gets
  // verified.
  char *payload(unsigned i) { return kx_ptr<char>(img.mods[i].payload); }
  char *digest(unsigned i) { return kx_ptr<char>(img.mods[i].md5_compr); }
};

TEST_F(Verify_modules, AllGoodSaysSoInOneLine)
{
  // 0x1801 + 0x10 + 0x200001 = 6145 + 16 + 2097153 = 2103314.
  EXPECT_EQ(output_of([] { verify_modules(); }),
            "  Verified 3 modules, 2103314 bytes\n");
}

TEST_F(Verify_modules, FlippedByteNamesModuleAndBothDigests)
{
  // The last module is damaged, so the check has to get past two good ones. The copy taken after
  // the flip gives the digest that must be reported as computed.
  std::string const want = digest(2);
  payload(2)[0x100000] ^= 1;
  std::vector<kx_uint8_t> damaged(payload(2), payload(2) + 0x200001);
  Panic_catcher::Result r = catch_panic([] { verify_modules(); });
  EXPECT_TRUE(r.panicked);
  EXPECT_NE(r.output.find("Module 2 (big.bin): MD5 digest mismatch: expected " + want
                          + ", computed " + host_md5(damaged) + "\n"),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Verified"), std::string::npos) << r.output;
}

TEST_F(Verify_modules, MalformedDigestIsShownWithoutControlCharacters)
{
  std::string const right = digest(1);
  // Seven bytes: "12", ESC, "[2J" and the terminator, which cuts off the old digits behind it.
  // Printed raw, this would clear a terminal; the message must show '?' for the ESC.
  memcpy(digest(1), "12\x1b[2J", 7);
  Panic_catcher::Result r = catch_panic([] { verify_modules(); });
  EXPECT_TRUE(r.panicked);
  EXPECT_NE(r.output.find("Module 1 (data.bin): malformed MD5 digest \"12?[2J\" in its record "
                          "(32 lowercase hexadecimal digits expected), computed " + right + "\n"),
            std::string::npos) << r.output;
}

}
