/**
 * \brief  The look-up of an option in a command line, and where its word
 *         ends.
 *
 * One rule for every layer that reads options: the loader's own command
 * line (primeload/options.h), the kernel's ("-utest_opts=" for the KIP).
 */
#pragma once

/// White space, where words end: what isspace() takes in the C locale
/// (' ', '\t', '\n', '\v', '\f', '\r'), without the library's table.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// First occurrence of arg in cmdline that starts a word (at the very start
/// of cmdline or right after white space), or null. Nothing is required
/// after the match: "-waitx" counts as "-wait".
char const *check_arg_str(char const *cmdline, char const *arg);
/// The same; null when cmdline is null.
char const *check_arg(char const *cmdline, char const *arg);

/// Length of the word at s: up to white space or the end of the line.
int word_len(char const *s);
