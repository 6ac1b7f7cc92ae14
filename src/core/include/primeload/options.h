/**
 * \brief  The loader's own command line and the routines that act on it.
 *
 * The loader's command line is stored in the module image, for example
 * "primeload -modaddr 0x01100000"; its first word is the loader's name. Each
 * option is looked up in the whole line and read once, in the order of the
 * boot sequence: "-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr",
 * "-presetmem=".
 *
 * Numbers are read like strtoul() of a 32-bit machine: a number that does
 * not fit 32 bits reads as 0xFFFFFFFF, the same on the host as on the
 * target. An option whose value is refused with a warning acts as if it
 * were absent.
 */
#pragma once

#include <primeload/option_lookup.h>
#include <primeload/types.h>

/// The marker word in /chosen/bootargs after which the words are the
/// kernel's: they are not searched for loader options and go on the
/// kernel's command line. Linux has no use for it (its own "--" hands
/// words to init).
inline constexpr char Kernel_args_marker[] = "+kernel";

enum : kx_umword_t
{
  /// The search string: bootargs' words, a blank, the image's line, NUL.
  Loader_cmdline_size = 1024,
  /// The kernel's words from the bootargs, NUL included.
  Kernel_args_size    = 512,
};

/// The loader's command line as the option look-ups see it.
struct Loader_cmdline
{
  char const *line;          ///< what every option look-up searches
  char const *image_part;    ///< where the image's command line starts in line
  /// "-mem=" options at or after this are not used (the bootargs have
  /// their own); null: no bound.
  char const *mem_end;
  char const *kernel_args;   ///< the words after the marker (null: none)

  char const *bootargs;      ///< the firmware's string (null: none)
  kx_umword_t bootargs_given;       ///< its length up to the marker
  char const *bootargs_cut_at;      ///< the first of its words left out (null: none)
  kx_umword_t kernel_args_given;    ///< the length after the marker
  char const *kernel_cut_at;        ///< the first kernel word left out (null: none)
};

/// Build the search string from the firmware's bootargs (null: none) and
/// the image's command line (not null): the bootargs' words up to the
/// marker, a blank, the image's line, in a static buffer of
/// Loader_cmdline_size bytes (bootargs that do not fit are cut before the
/// first word that does not); the words after the marker in one of
/// Kernel_args_size. Without bootargs the line is the image's own.
Loader_cmdline const &merge_cmdline(char const *bootargs, char const *image);
/// What the last merge_cmdline() built.
Loader_cmdline const &loader_cmdline();
/// After the banner: a warning for bootargs that were cut, and one for
/// every word that starts with '-' and names no loader option (or names
/// one whose value must follow '=' with a blank after it).
void warn_loader_cmdline();

/// Results of parse_memvalue() and parse_mem_layout().
enum Mem_value_result
{
  Mem_value_ok        = 0,
  Mem_value_bad       = 1,   ///< ill-formed, or the number reads as 0xFFFFFFFF
  Mem_value_too_large = 2,   ///< the scaled value does not fit 32 bits
};

/// A number in prefixed notation (strtoul base 0), optionally followed by
/// "K"/"k" (KiB), "M" (MiB) or "G" (GiB); lower-case "m" and "g" are not
/// suffixes. *ep gets the position after the number and its suffix. A text
/// without digits reads as 0 and leaves *ep at s. *val is valid only when
/// the result is Mem_value_ok.
int parse_memvalue(char const *s, kx_umword_t *val, char const **ep);

/// SIZE "@" START, both memory values; an empty START means 0, a SIZE of 0
/// is ill-formed. Returns a Mem_value_result.
int parse_mem_layout(char const *s, kx_umword_t *sz, kx_umword_t *offset);

/// The "-maxmem=" cap (decimal MiB) in bytes; all ones without the option
/// or when the cap does not fit 32 bits (then with a warning).
kx_uint64_t get_memory_max_size(char const *cmdline);

/// The length of "-mem=", the option read_mem_option() reads.
enum : unsigned { Mem_option_len = sizeof("-mem=") - 1 };

/// The "-mem=" option at opt (where check_arg_str() found it): true and its
/// range, SIZE in *size and START in *start, when the value is a
/// well-formed SIZE@START that fits 32 bits. Warns about what of the value
/// is not read (saying whether the range is used all the same), or that a
/// value does not fit 32 bits.
bool read_mem_option(char const *opt, kx_umword_t *size, kx_umword_t *start);

/// "-modaddr" with one separator character and a number in prefixed
/// notation: *mod_addr := ram_base (the board's, Board_facts::ram_base)
/// + the number; a number above 0xBFFFFFFE stops the boot. Then *mod_addr is rounded up to 4 KiB, with
/// or without the option. An address that would wrap when rounded up is
/// refused with a warning and *mod_addr keeps its value.
void parse_modaddr(char const *cmdline, kx_umword_t *mod_addr, kx_umword_t ram_base);

/// Once RAM is known: a warning when the module address lies in no RAM
/// range, and with "-modaddr" a second line saying that its number counts
/// from the board's RAM base.
void warn_mod_addr_outside_ram(char const *cmdline, kx_umword_t mod_addr,
                               kx_umword_t ram_base);

/// "-presetmem=" with a number in prefixed notation: true and *value := its
/// low 8 bits; false (and *value untouched) without the option.
bool parse_presetmem(char const *cmdline, kx_uint8_t *value);

