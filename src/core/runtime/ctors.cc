/**
 * \brief  The static constructors of the link, run by the second-stage entry.
 */
#include <primeload/libc_support.h>

void call_ctors(Ctor_func const *start, Ctor_func const *end)
{
  for (Ctor_func const *f = start; f < end; ++f)
    if (*f)
      (*f)();
}
