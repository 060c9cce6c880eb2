#include "app/procedures.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/program.hpp"
#include "runtime/text/fixed_text.hpp"

namespace tav::app {

std::string_view Params::text(size_t i) const {
  if (i >= values_.size()) return {};
  const auto* s = std::get_if<std::string>(&values_[i]);
  return s ? std::string_view(*s) : std::string_view();
}

long Params::number(size_t i) const {
  if (i >= values_.size()) return 0;
  const auto* n = std::get_if<long>(&values_[i]);
  return n ? *n : 0;
}

void register_procedure(Program& program, ProcEntry entry) {
  for (auto& e : program.procedures())
    if (e.name == entry.name) {
      e = std::move(entry);
      return;
    }
  program.procedures().push_back(std::move(entry));
}

namespace {

// Converts one argument to the parameter's declared type, as a by-value pass does.
Arg convert(const Param& param, const Arg* arg) {
  if (param.type == Param::Type::kNumber) {
    if (!arg) return 0L;
    if (const auto* n = std::get_if<long>(arg)) return *n;
    // A text passed to a number parameter takes its numeric value (leading digits), else 0.
    return std::strtol(std::get<std::string>(*arg).c_str(), nullptr, 10);
  }
  std::string s;
  if (arg) {
    if (const auto* t = std::get_if<std::string>(arg))
      s = *t;
    else
      s = std::to_string(std::get<long>(*arg));
  }
  return text::fit(s, static_cast<size_t>(param.width));
}

}  // namespace

long call(Program& program, std::string_view name, std::vector<Arg> args) {
  const ProcEntry* entry = nullptr;
  for (const auto& e : program.procedures())
    if (e.name == name) entry = &e;
  if (!entry || !entry->body) {
    // Only a fault of the program itself can name a procedure that is not in the table.
    std::fprintf(stderr, "tavorin: procedure %.*s is not in the procedure table\n",
                 static_cast<int>(name.size()), name.data());
    program.quit(70);
    return 0;
  }
  Params params;
  for (size_t i = 0; i < entry->params.size(); ++i)
    params.values_.push_back(convert(entry->params[i], i < args.size() ? &args[i] : nullptr));
  ProcBody body = entry->body;  // the table may change while the body runs
  ProcedureFrame frame(program);
  return body(program, params);
}

}  // namespace tav::app
