/**
 * \brief  "-verify": every module's payload checked against the MD5 digest
 *         that the image tool stored in its record.
 *
 * Runs after the module image has been validated and before any module
 * moves. Without the option nothing of it runs.
 */
#pragma once

#include <primeload/types.h>

/// Outcome of checking one payload against its digest string.
enum Digest_check
{
  Digest_ok        = 0,
  Digest_mismatch  = 1,   ///< well-formed digest, other payload
  Digest_malformed = 2,   ///< not 32 lowercase hexadecimal digits
};

enum : unsigned { Digest_hex_len = 32 };

/// MD5 of [data, data + size) as 32 lowercase hexadecimal digits and a NUL
/// in computed; the verdict against expected (a NUL-terminated string).
Digest_check check_digest(void const *data, kx_umword_t size, char const *expected,
                          char computed[Digest_hex_len + 1]);

/// Check every module of the module image (after init_modules_infos()).
/// All good: one progress line. A mismatch or a malformed digest string
/// stops the boot with a message naming the module and both digests.
void verify_modules();
