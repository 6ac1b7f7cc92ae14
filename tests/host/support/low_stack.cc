/*
 * Hands the caller's function object by address to a thread on a fixed low mapping and joins it
 * before returning, so the object needs no copy.
 */
#include "low_stack.h"
#include "sim_ram.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace {

void *run(void *arg)
{
  (*static_cast<std::function<void()> const *>(arg))();
  return nullptr;
}

}

void on_low_stack(std::function<void()> const &f)
{
  // Mapped once and kept for the whole program.
  static SimRam stack(Low_stack_base, Low_stack_size);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A failed assertion returns from this function alone; the caller carries on although f has not
  // run.
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.ptr(), stack.size()), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()> *>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}
