// The handlers of this build, in one place: a command whose slot stays empty answers with an error.

#include "kestrix/pipeline/cli/handlers.hpp"

#include "action_cache_commands.hpp"
#include "check/check_command.hpp"
#include "plugin_cache_commands.hpp"
#include "preparation.hpp"
#include "search.hpp"

namespace kestrix::cli {

const Handlers& default_handlers() {
  static const Handlers handlers{
      .plugins_search = search_plugins,
      .plugins_install = install_plugin_command,
      .plugins_list = list_plugins,
      .plugins_clean = clean_plugins,
      .prep = prep_pipeline,
      .clean = clean_actions,
      .spec = show_action_spec,
      .search = search_actions,
      .list = list_actions,
      .install = install_actions,
      .check = check_pipeline,
  };
  return handlers;
}

}  // namespace kestrix::cli
