/**
 * \brief  Fuzz target: the image tool's --inspect over an arbitrary file,
 *         raw image or ELF image.
 *
 * Input: the file. It is written to a private temporary folder and handed
 * to mkimage::inspect(), as "primeload-mkimage --inspect FILE" does. A
 * refusal (mkimage::Error) or a listing with problems (status 1) is the
 * tool's answer to a bad image; any other exception, a sanitizer report, a
 * crash or an allocation far beyond the file's size is a finding.
 */
#include "fuzz_harness.h"
#include "mkimage_files.h"

#include "mkimage.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
  LLVMFuzzerInitialize(nullptr, nullptr);
  static Fuzz::Scratch_file file("fuzz.img");
  file.write(data, size);

  std::ostringstream out, err;
  try
    {
      int status = mkimage::inspect(file.path(), out, err);
      if (status != 0 && status != 1)
        {
          fprintf(stderr, "fuzz: inspect() returned %d\n", status);
          abort();
        }
    }
  catch (mkimage::Error const &)
    {
    }
  catch (std::exception const &e)
    {
      fprintf(stderr, "fuzz: inspect() threw something other than a refusal: %s\n", e.what());
      abort();
    }
  return 0;
}
