/**
 * \brief  primeload-mkimage: builds a bootable image from the loader ELF and
 *         the boot modules, and lists the modules of an image.
 *
 * The image is the loader flattened from its link address, followed on the
 * next 4 KiB boundary after _end by the module data:
 *
 *   Image_attrs and its "key=value" entries (a multiple of 8 bytes)
 *   Mod_header (8-byte aligned)
 *   Mod_info[n] (directly after the header)
 *   strings: the loader's command line, then per module its name, command
 *            line and the two MD5 digests, each NUL-terminated, packed
 *   zero bytes up to the next 4 KiB boundary, or for large payloads up to
 *   where the loader's module moves put them (payload_place())
 *   payloads, in record order, each on a 4 KiB boundary
 *
 * The header and the records use relative addressing: the header's fields
 * are offsets from the header, each record's from the record itself. The
 * image ends after the last payload, padded to a multiple of 4 bytes so that
 * the entry code's word-by-word relocation copy meets the end exactly.
 * Modules come in a fixed order: kernel, pivot0, root task, then the others
 * in the order given.
 *
 * The attribute block (Image_attrs) opens the module data, before the
 * header: the loader's board, its build id and the places of its CPU
 * start-up code, for tools (--inspect, the dry run, the SD card script).
 */
#pragma once

#include <primeload/module_image.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>
#include <iosfwd>
#include <map>

namespace mkimage {

using Bytes = std::vector<std::uint8_t>;

/// Bytes held for reading: a vector of one's own, or a file mapped
/// privately (nothing is copied, a page costs memory only once it is read,
/// and a write changes this copy, never the file). Copies share the bytes.
class Held_bytes
{
public:
  Held_bytes() = default;
  explicit Held_bytes(Bytes own);

  /// The n bytes of the regular file open as fd; false (errno set) if the
  /// host refuses the mapping. The file must not shrink while it is held.
  static bool map(int fd, std::size_t n, Held_bytes &out);

  /// The mapped file, open while the bytes are held (-1: bytes of one's
  /// own), for mapping its pages elsewhere.
  int fd() const { return _fd; }

  std::uint8_t *data() const { return _data; }
  std::size_t size() const { return _size; }
  std::uint8_t const *begin() const { return _data; }
  std::uint8_t const *end() const { return _data + _size; }
  std::uint8_t operator[](std::size_t i) const { return _data[i]; }
  /// Only the first n bytes (n at most size()) from now on.
  void cut(std::size_t n) { _size = n; }

private:
  std::shared_ptr<std::uint8_t> _keep;
  std::uint8_t *_data = nullptr;
  std::size_t _size = 0;
  int _fd = -1;
};

/// A refusal: one line, naming the file (if any) and the reason.
struct Error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

enum class Kind { Kernel, Pivot0, Roottask, Module };

/// The kind bits of a record (Mod_info_flag_mod_*).
std::uint64_t kind_flags(Kind k);
/// "kernel", "pivot0", "roottask", "module".
char const *kind_name(Kind k);

/// A module as asked for: file path (already resolved) and arguments.
struct Module_spec
{
  Kind kind;
  std::string path;
  std::string args;
};

/// What to build, from the command line and list files.
struct Build_request
{
  std::string loader;
  std::string out;
  std::string elf_out;
  std::optional<std::string> cmdline;
  std::vector<Module_spec> modules;   ///< in the order given
  std::vector<std::string> lists;     ///< the list files read
};

/// Split "PATH ARGS" at the first blank, or after a path in double quotes
/// ("my file.bin" ARGS); both parts trimmed.
Module_spec parse_spec(Kind kind, std::string const &spec);
/// Read a list file into req (modules appended, cmdline set). Relative
/// paths resolve against the list file's directory.
void read_list(std::string const &list_path, Build_request &req);

/// The module as it goes into the image.
struct Module
{
  Kind kind;
  std::string path;
  std::string name;      ///< base name of the file
  std::string cmdline;   ///< name, a blank and the arguments (or the name alone)
  Bytes data;
  std::string md5;       ///< 32 lowercase hex digits
  /// A program's memory as the loader plans it, [begin, end) of each
  /// loadable segment's physical range.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
};

/// Read and check the modules, in image order (kernel, pivot0, root task,
/// then the others as given). Refuses duplicates of the three programs, a
/// missing kernel, unreadable or empty files, programs the loader would
/// refuse (elf_problem()). Warnings (no pivot0 / no root task) go to
/// warnings.
std::vector<Module> load_modules(std::vector<Module_spec> const &specs,
                                 std::vector<std::string> &warnings);

/// Most modules the loader can take (<primeload/module_image.h>): its boot
/// information record holds Mbi_max_entries entries, one of which is the
/// device tree.
enum : unsigned { Max_modules = Max_image_modules };

// ---- ELF ---------------------------------------------------------------

struct Elf_segment
{
  std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags;
};

struct Elf_file
{
  std::string path;
  Held_bytes bytes;
  std::uint32_t entry = 0;
  std::uint32_t flags = 0;
  std::vector<Elf_segment> loads;                 ///< PT_LOAD, file order
  std::unordered_map<std::string, std::uint32_t> symbols;   ///< global wins over local
  /// Sections that are not loaded and whose names begin with ".primeload",
  /// by name: what the loader tells the tool about itself.
  std::map<std::string, Bytes> unloaded;
};

/// [begin, end) of the physical range of each loadable segment of a
/// program the loader takes (elf_problem() empty).
std::vector<std::pair<std::uint64_t, std::uint64_t>> elf_targets(Bytes const &bytes);
/// Empty if the loader can load and start the program in bytes, else why
/// not: the message of the loader's own check (elf_check(), primeload/elf.h).
std::string elf_problem(Bytes const &bytes);
/// Parse a 32-bit little-endian ARM ELF executable (program headers and, if
/// present, the symbol table). Refuses with an Error naming path.
Elf_file parse_elf(std::string const &path, Held_bytes bytes);
inline Elf_file parse_elf(std::string const &path, Bytes bytes)
{ return parse_elf(path, Held_bytes(std::move(bytes))); }

// ---- building ------------------------------------------------------------

/// What an output holds: pieces of bytes kept elsewhere (the image's own
/// parts, the modules' payloads as read), zeros between them. Nothing is
/// copied to write it.
struct Content
{
  struct Piece
  {
    std::uint64_t offset;
    std::uint8_t const *data;
    std::size_t size;
  };
  std::vector<Piece> pieces;   ///< ascending offsets, none overlapping
  std::uint64_t size = 0;

  void add(std::uint64_t offset, std::uint8_t const *data, std::size_t size_)
  { pieces.push_back({ offset, data, size_ }); }
  /// The bytes [offset, offset + n) as one vector (for tests and checks).
  Bytes bytes(std::uint64_t offset, std::size_t n) const;
};

struct Image
{
  std::uint32_t base = 0;       ///< link address of the loader (_start)
  std::uint32_t entry = 0;
  std::uint32_t elf_flags = 0;
  std::string board;            ///< the loader's board
  Bytes head;                   ///< from base: loader and module info
  Bytes trailer;                ///< the image trailer
  /// Flattened from base: head, the payloads (the modules' own bytes),
  /// trailer. Points into head, trailer and the modules: keep them.
  Content content;
  Image() = default;
  Image(Image const &) = delete;
  Image(Image &&) = default;
};

/// The loader's symbols and fixed places the image tool needs.
struct Loader_layout
{
  std::uint32_t start;        ///< _start
  std::uint32_t end;          ///< _end
  std::uint32_t image_info;   ///< address of image_info
  std::uint32_t end_slot;     ///< crt_end_bin
  std::string board;          ///< the text of its .primeload_board section
  /// The CPU start-up code [cpu_bootup_code_start, cpu_bootup_code_end)
  /// and the wait loop in it (cpu_wait_loop).
  std::uint32_t cpu_bootup_start, cpu_bootup_end, cpu_wait_loop;
  /// The board's module address, where the loader moves the modules to
  /// (its section .primeload_module_address), if the loader tells it.
  std::optional<std::uint32_t> module_address;
  std::string build_id;       ///< MD5 of the loadable bytes as linked
};

Loader_layout find_loader_layout(Elf_file const &loader);
Image build_image(Elf_file const &loader, std::string const &cmdline,
                  std::vector<Module> const &mods);
/// A 32-bit ARM ELF with one PT_LOAD over the whole image, entry at base:
/// its headers go to header (kept by the caller), the image's pieces follow.
Content make_elf(Image const &img, Bytes &header);

// ---- inspecting -------------------------------------------------------------

/// List the modules of a raw or ELF image on out; problems go to err.
/// Returns 0 if the image is sound, 1 otherwise.
int inspect(std::string const &path, std::ostream &out, std::ostream &err);

// ---- files -----------------------------------------------------------------

/// Whole regular file; refuses with "PATH: reason". Anything else (a FIFO,
/// a device, a folder) is refused before it is opened.
Bytes read_file(std::string const &path);
/// The same file (refused in the same words) mapped rather than read: for
/// a large file of which only some parts are read.
Held_bytes map_file(std::string const &path);

/// Device and inode: one file whatever the spelling of its path or the link
/// that names it.
struct File_id
{
  std::uint64_t dev, ino;
  bool operator==(File_id const &o) const { return dev == o.dev && ino == o.ino; }
};
/// The file path names (links followed), if there is one.
std::optional<File_id> file_id(std::string const &path);

/// An output. A regular file (or a new one) is written to a temporary file
/// next to its final name, "NAME.primeload-mkimage-PID.XXXXXX", and renamed
/// into place by commit(); dropped (temporary removed) otherwise, and
/// removed by the signal handler (catch_signals()) should the tool be
/// interrupted. A device or a FIFO (-o /dev/null) is opened and written by
/// commit() itself, never replaced. A symbolic link stays: the file it
/// names is written, also one that does not exist yet.
class Output_file
{
public:
  Output_file(std::string path, Content const &content);
  ~Output_file();
  Output_file(Output_file &&o) noexcept;
  Output_file(Output_file const &) = delete;
  Output_file &operator=(Output_file const &) = delete;
  Output_file &operator=(Output_file &&) = delete;
  /// Written in place, not renamed: commit these first, so that a failure
  /// there leaves every regular output untouched.
  bool direct() const { return _direct; }
  /// Renames the temporary file into place; the file replaced is kept
  /// aside (a hard link) until keep() or restore().
  void commit();
  /// After a later failure: the output as it was before commit().
  void restore();
  /// The old file kept aside is not needed any more.
  void keep();
  std::string const &path() const { return _path; }

private:
  std::string _path, _tmp, _old;
  bool _direct = false, _committed = false, _was_there = false;
  Content const *_content = nullptr;   ///< what a direct output gets
  int _slot = -1;                      ///< the signal handler's slot
};

/// From here on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1 and
/// SIGUSR2 remove the temporary files and end the tool with one line that
/// says what was interrupted; SIGXFSZ is ignored (a write past the file
/// size limit fails with EFBIG and is reported), SIGPIPE too.
void catch_signals();

/// Removes temporary files and kept-aside old files of earlier runs on
/// path whose writer is no longer running (never those of a live run,
/// never a file of another name); says so on err.
void remove_leftovers(std::string const &path, std::ostream &err);

std::string md5_hex(Bytes const &data);

// ---- helpers on little-endian bytes ------------------------------------------

template <typename B>
inline std::uint32_t get32(B const &b, std::size_t off)
{
  return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8
         | std::uint32_t(b[off + 2]) << 16 | std::uint32_t(b[off + 3]) << 24;
}

inline void put32(Bytes &b, std::size_t off, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t align_up(std::uint64_t v, std::uint64_t a)
{ return (v + a - 1) & ~(a - 1); }

}
