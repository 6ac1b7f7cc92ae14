/**
 * \brief  The look-up of an option, the first place where it starts a word,
 *         and the length of that word.
 */
#include <primeload/option_lookup.h>

#include <string.h>

char const *
check_arg_str(char const *cmdline, char const *arg)
{
  char const *s = cmdline;
  while ((s = strstr(s, arg)))
    {
      if (s == cmdline || is_space(s[-1]))
        return s;
      ++s;
    }
  return nullptr;
}

char const *
check_arg(char const *cmdline, char const *arg)
{
  return cmdline ? check_arg_str(cmdline, arg) : nullptr;
}

int
word_len(char const *s)
{
  int n = 0;
  while (s[n] && !is_space(s[n]))
    ++n;
  return n;
}
