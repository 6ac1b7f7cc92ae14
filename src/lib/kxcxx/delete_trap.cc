/**
 * \brief  The operator delete trap: report the deletion, free nothing.
 */
#include <kx/delete_trap.h>
#include <kx/iostream.h>

#include <stdint.h>

namespace {

void report_object(void const *obj)
{
  using namespace Kx;
  cerr << "cxa pure delete operator called for object @";
  // Without a back end there is no int_mode to save, and the stream prints nothing anyway.
  if (IOBackend *b = cerr.iob)
    {
      int mode = b->int_mode;
      b->write(hex);
      // Only the pointer's value is printed; the object is not read.
      b->write(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(obj)), 0);
      b->int_mode = mode;
    }
  // Leaves cerr in base 10, which the size printed by the sized delete_trap() relies on.
  cerr << dec;
}

}

void Kx::delete_trap(void const *obj)
{
  report_object(obj);
  cerr << "\n";
}

void Kx::delete_trap(void const *obj, size_t size)
{
  report_object(obj);
  cerr << " size " << static_cast<unsigned long long>(size) << "\n";
}
