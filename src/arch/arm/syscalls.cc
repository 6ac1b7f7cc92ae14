/**
 * \brief  What the target's C and C++ libraries expect from the system.
 *
 * Output ends in the console path, key input comes from the console, and
 * every way out (exit, _exit, a smashed stack, a pure virtual call) ends in
 * the fatal path. There is no file system and no heap (operator delete is a
 * trap).
 */
#include <primeload/libc_support.h>

#include <kx/delete_trap.h>

#include <stdint.h>
#include <sys/types.h>

extern "C" {

ssize_t write(int fd, const void *buf, size_t count)
{
  return console_write(fd, buf, count);
}

void console_line(char *line, size_t len)
{
  console_write_line(line, len);
}

int (getchar)(void)
{
  return console_getchar();
}

int console_present(void)
{
  return uart() != nullptr;
}

off_t lseek(int, off_t, int)
{
  return 0;
}

void _exit(int code)
{
  kx_exit(code);
}

// Exit handlers and destructors of static objects are not run.
void exit(int code)
{
  _exit(code);
}

// So a static object's destructor is not recorded either (the C++ run-time
// ABI's registration, made when the object is constructed).
int __aeabi_atexit(void *, void (*)(void *), void *)
{
  return 0;
}

// libfdt is built with the stack protector.
uintptr_t __stack_chk_guard = 0x2b1d9e4f;

[[noreturn]] void __stack_chk_fail()
{
  panic("stack smashing detected");
}

[[noreturn]] void __cxa_pure_virtual()
{
  panic("pure virtual function called");
}

}

// There is no heap: deleting an object is reported and frees nothing. (The
// host build keeps its C++ library's operators; the test framework needs a
// heap there.)
void operator delete(void *obj) noexcept { Kx::delete_trap(obj); }
void operator delete(void *obj, size_t size) noexcept { Kx::delete_trap(obj, size); }
