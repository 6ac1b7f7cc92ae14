/*
 * Answers register reads from two maps, the script queues and the current values, and logs
 * accesses in one trace. A read prefers a scripted value and leaves the current one alone; a write
 * changes the current value but not the script.
 */
#include "recording_regs.h"

#include <iomanip>

std::ostream &operator<<(std::ostream &os, Reg_access const &a)
{
  std::ios::fmtflags f = os.flags();
  os << (a.kind == Reg_access::Read ? "R" : "W") << std::dec << a.width
     << "(0x" << std::hex << a.offset << ", 0x" << a.value << std::dec;
  if (a.times != 1)
    os << ", x" << a.times;
  os << ")";
  os.flags(f);
  return os;
}

kx_uint32_t Recording_regs::get(kx_umword_t reg) const
{
  auto it = _value.find(reg);
  return it == _value.end() ? 0 : it->second;
}

void Recording_regs::script(kx_umword_t reg, std::vector<kx_uint32_t> const &values)
{
  for (kx_uint32_t v : values)
    _script[reg].push_back(Scripted{v, 1});
}

void Recording_regs::script(kx_umword_t reg, kx_uint32_t value, unsigned long times)
{
  // A count of 0 must not be queued: do_read() decrements before it tests, so the count would wrap
  // and block the entries behind it.
  if (times)
    _script[reg].push_back(Scripted{value, times});
}

std::vector<Reg_access> Recording_regs::writes() const
{
  std::vector<Reg_access> w;
  // Equal writes with a read between them stay separate entries, because folding was done on the
  // full trace.
  for (Reg_access const &a : _trace)
    if (a.kind == Reg_access::Write)
      w.push_back(a);
  return w;
}

void Recording_regs::record(Reg_access const &a) const
{
  if (!_trace.empty())
    {
      Reg_access &last = _trace.back();
      if (last.kind == a.kind && last.offset == a.offset
          && last.width == a.width && last.value == a.value)
        {
          ++last.times;
          return;
        }
    }
  _trace.push_back(a);
}

kx_uint32_t Recording_regs::do_read(kx_umword_t reg, unsigned width) const
{
  kx_uint32_t v = get(reg);
  auto it = _script.find(reg);
  if (it != _script.end() && !it->second.empty())
    {
      Scripted &s = it->second.front();
      v = s.value;
      if (--s.left == 0)
        it->second.pop_front();
    }
  // A shift by 32 would be undefined, hence the test. The stored value keeps its upper bits: with
  // 0x1ff set, an 8-bit read gives and records 0xff.
  if (width < 32)
    v &= (1u << width) - 1;
  record(Reg_access{Reg_access::Read, reg, width, v, 1});
  return v;
}

void Recording_regs::do_write(kx_umword_t reg, unsigned width, kx_uint32_t v) const
{
  _value[reg] = v;
  record(Reg_access{Reg_access::Write, reg, width, v, 1});
}
