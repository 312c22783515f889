// The handlers of this build, in one place: a command whose slot stays empty answers with an error.
// install, list, clean, spec, prep and plugins install/list/clean join here as they arrive.

#include "kestrix/pipeline/cli/check/check_command.hpp"
#include "kestrix/pipeline/cli/dispatcher.hpp"
#include "kestrix/pipeline/cli/search.hpp"

namespace kestrix::cli {

const Handlers& default_handlers() {
  static const Handlers handlers{
      .plugins_search = search_plugins,
      .search = search_actions,
      .check = check_pipeline,
  };
  return handlers;
}

}  // namespace kestrix::cli
