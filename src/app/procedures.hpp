// The procedure table and how procedures call one another.
//
// Every procedure of the program is an entry of one table: its name (at most 12 characters), its
// kind (a procedure of the program, or a machine-level routine such as PRINTSTAT that returns a
// value), its parameter list and its body. A call names the procedure and passes arguments by
// value: each argument is converted to the parameter's type (a text parameter takes the first
// characters of the argument, blank padded to its width; a number parameter takes the numeric
// value) and a missing argument is blank or zero. Every screen the procedure opened and did not
// close is closed when it returns, in reverse order, whatever the path.
//
// A procedure's local variables live in the Program (Program::locals<T>()), so they keep their
// values from one call to the next for the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tav::app {

class Program;

// One argument as the caller passes it.
using Arg = std::variant<std::string, long>;

struct Param {
  enum class Type { kText, kNumber } type = Type::kText;
  int width = 0;  // texts: the parameter's width
};

// The parameters as the callee sees them, already converted.
class Params {
 public:
  // Text parameter i (0-based), exactly its declared width.
  std::string_view text(size_t i) const;
  long number(size_t i) const;
  size_t size() const { return values_.size(); }

 private:
  friend long call(Program&, std::string_view, std::vector<Arg>);
  std::vector<Arg> values_;
};

enum class ProcKind { kProcedure, kMachineRoutine };

using ProcBody = long (*)(Program&, const Params&);

struct ProcEntry {
  std::string_view name;  // at most 12 characters
  ProcKind kind = ProcKind::kProcedure;
  std::vector<Param> params;
  ProcBody body = nullptr;
};

// Adds (or replaces) an entry of the program's table.
void register_procedure(Program& program, ProcEntry entry);

// Calls a procedure of the table by name; the result is the body's return value (0 for
// procedures). A name that is not in the table is a programming fault: the program's fatal report.
long call(Program& program, std::string_view name, std::vector<Arg> args = {});

}  // namespace tav::app
