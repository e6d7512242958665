// greeter: renders "Hello {{.}}\n" with the greeting name to standard output.
//
// Standard output is unbuffered: each text and the printed name reach file
// descriptor 1 as separate writes, as the walk of the template makes them.
// A closed pipe kills the process through the broken-pipe signal; any other
// write failure, like a parse or execution error, ends it abnormally.

#include <csignal>

#include "support/abnormal_exit.h"
#include "template/exec/exec.h"
#include "template/exec/fd_writer.h"
#include "template/parse/template_set.h"
#include "template/exec/value.h"

int main() {
  // An ignored broken-pipe signal would be inherited from the parent; the
  // signal's default action is what ends the program on a closed pipe.
  std::signal(SIGPIPE, SIG_DFL);

  tmpl::TemplateSet set("hello");
  if (auto parsed = set.parse("Hello {{.}}\n"); !parsed.ok()) support::abnormalExit(parsed.error());

  tmpl::FdWriter out(1, "/dev/stdout");
  if (auto executed = tmpl::execute(set, out, tmpl::Value::string("Quendo")); !executed.ok()) {
    support::abnormalExit(executed.error());
  }
  return 0;
}
