/*
 * Turns a pipeline's plugin declarations into a registry of verified snapshots and answers symbol
 * lookups from action modules against it. Declarations are checked and every plugin is opened up
 * front, but a library is loaded only when the first symbol is asked of it; later lookups are
 * answered from the entry, under that entry's lock. Action modules reach the registry through a
 * handle whose context is a shared reference of its own, so the registry stays alive until the
 * drop callback gives that reference back. Errors travel as plain strings and become FFI texts
 * only at the C boundary.
 */
#include "kestrix/pipeline/runtime/plugins.hpp"

#include <fmt/format.h>

#include <new>

#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/received.hpp"
#include "kestrix/pipeline/store/open_verified.hpp"
#include "kestrix/support/quoted_text.hpp"
#include "kestrix/support/semver.hpp"

namespace kestrix {
namespace {

using SharedRegistry = std::shared_ptr<const PluginRegistry>;

// Ownership of the copied text passes to the result. The copy may run out of memory, which is why
// plugin_symbol calls this inside its try block.
void fail(ffi::FfiResultAddress* result, const std::string& message) {
  result->tag = ffi::FFI_ERR;
  result->u.error = copy_text(message).release();
}

// A name an action handed over: read only where it can be, and released only then, as a text that
// cannot be read cannot be trusted to be released either.
bool readable_name(const ffi::FfiString* text) noexcept {
  return text != nullptr && vec_readable(*text, 1);
}

// The text is destroyed through its own table, not through this module's allocator.
void release_text(ffi::FfiString* text) {
  if (readable_name(text)) text->table->destroy(text);
}

}  // namespace

// A name may be declared once only: a second declaration is refused even when it repeats the same
// version. The result is keyed by name, so load_plugins opens plugins in name order, whatever the
// order of the declarations.
std::expected<std::map<std::string, PluginIdentity>, std::string> check_plugin_declarations(
    const std::vector<PluginDecl>& declarations) {
  std::map<std::string, PluginIdentity> identities;
  for (const PluginDecl& declaration : declarations) {
    auto identity = plugin_identity(declaration.name, declaration.version);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!identities.emplace(declaration.name, std::move(*identity)).second) {
      return std::unexpected(fmt::format(
          "Duplicate plugin declaration '{}'; declare one explicit version per plugin", declaration.name));
    }
  }
  return identities;
}

// A null `selected_version` means that the pipeline declares no such plugin. The requirement
// itself is validated first, so a malformed one is reported as such even when its plugin is also
// undeclared.
std::expected<void, std::string> check_plugin_requirement(const Requirement& requirement,
                                                          const std::string* selected_version,
                                                          RequirementCheck check) {
  if (auto valid = validate_plugin_requirement(requirement); !valid) return valid;
  // The preparation's words leave out the pipeline: they name the release it selected.
  const bool loading = check == RequirementCheck::Loading;
  if (selected_version == nullptr) {
    return std::unexpected(
        loading ? fmt::format("Required plugin '{}' is undeclared; add plugin {}/<version> to the pipeline",
                              requirement.name, requirement.name)
                : fmt::format("Required plugin '{}' is undeclared; add plugin {}/<version>", requirement.name,
                              requirement.name));
  }
  // Two failures are kept apart: an error means the versions could not be compared, while false
  // means they were compared and do not match.
  auto satisfied = semver::satisfies(requirement.version, *selected_version);
  if (!satisfied) return std::unexpected(std::move(satisfied.error()));
  if (!*satisfied) {
    return std::unexpected(loading ? fmt::format("Plugin {} requires {}, but pipeline selected {}",
                                                 requirement.name, requirement.version, *selected_version)
                                   : fmt::format("Plugin {} requires {}, but selected {}", requirement.name,
                                                 requirement.version, *selected_version));
  }
  return {};
}

// All or nothing: the first plugin that cannot be opened ends the call, and the entries gathered
// so far go with the registry.
std::expected<SharedRegistry, std::string> load_plugins(const std::vector<PluginDecl>& declarations,
                                                        const std::vector<std::filesystem::path>& roots) {
  auto identities = check_plugin_declarations(declarations);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto registry = std::make_shared<PluginRegistry>();
  for (const auto& [name, identity] : *identities) {
    // The cache's locks are held for one plugin at a time: until `verified` goes.
    auto verified = open_verified(roots, identity);
    if (!verified) return std::unexpected(std::move(verified.error()));
    registry->entries.try_emplace(name, identity, std::move(verified->receipt),
                                  std::move(verified->snapshot));
  }
  return registry;
}

std::expected<std::uintptr_t, std::string> lookup_plugin_symbol(const PluginRegistry& registry,
                                                                std::string_view plugin_name,
                                                                std::string_view symbol_name) {
  // An embedded NUL is refused because a loader taking C strings would stop there: "init\0x" would
  // find `init`.
  if (symbol_name.empty() || symbol_name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid plugin symbol"));
  }
  auto found = registry.entries.find(plugin_name);
  if (found == registry.entries.end()) {
    return std::unexpected(fmt::format("Plugin '{}' is not declared", text::escape_controls(plugin_name)));
  }
  const PluginEntry& entry = found->second;
  // Held through both the load and the symbol lookup, so of two threads asking for the same plugin
  // at once, one loads it and the other finds it loaded. The lock belongs to the entry, as the
  // symbol cache does.
  auto guard = entry.mutex.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));

  std::string symbol(symbol_name);
  if (auto cached = entry.symbols.find(symbol); cached != entry.symbols.end()) return cached->second;
  // A failed load leaves `library` null and the snapshot in place, so a later lookup can try
  // again.
  if (entry.library == nullptr) {
    // Through the snapshot verified at registration, whatever its path names by now.
    auto library = load_library(*entry.snapshot);
    if (!library) return std::unexpected(plugin_load_error(entry.identity, library.error()));
    entry.library = std::move(*library);
    entry.snapshot.reset();  // the library holds its own descriptor
  }
  // Only addresses that were found are cached; a missing symbol is looked up anew each time.
  auto address = entry.library->symbol(symbol);
  if (!address) return std::unexpected(plugin_symbol_error(plugin_name, symbol_name, address.error()));
  auto value = reinterpret_cast<std::uintptr_t>(*address);
  entry.symbols.emplace(std::move(symbol), value);
  return value;
}

extern "C" void plugin_symbol(ffi::FfiResultAddress* result, void* context, ffi::FfiString* plugin_name,
                              ffi::FfiString* symbol_name) {
  const auto& registry = *static_cast<const SharedRegistry*>(context);
  try {
    // The views borrow the callers' texts, which therefore have to stay alive until the lookup and
    // its error message are done.
    auto address = readable_name(plugin_name) && readable_name(symbol_name)
                       ? lookup_plugin_symbol(*registry, text_view(*plugin_name), text_view(*symbol_name))
                       : std::unexpected(std::string("Invalid plugin symbol"));
    if (address) {
      result->tag = ffi::FFI_OK;
      result->u.address = *address;
    } else {
      fail(result, address.error());
    }
  } catch (const std::bad_alloc&) {
    // No exception may cross the module's code back to a handler: memory running out is the
    // lookup's error, in a text that takes none.
    result->tag = ffi::FFI_ERR;
    result->u.error = lasting_text("not enough memory");
  }
  // Reached after success and failure alike, so the names are consumed in both cases.
  release_text(plugin_name);
  release_text(symbol_name);
}

// Takes back the one reference that make_plugin_handle released; the registry itself goes only if
// no other reference remains.
extern "C" void drop_plugin_context(void* context) {
  std::unique_ptr<SharedRegistry> reference(static_cast<SharedRegistry*>(context));
}

// The context is a heap copy of the shared pointer, not the registry's own address, so each handle
// keeps the registry alive independently of the others.
PluginHandle make_plugin_handle(SharedRegistry registry) {
  auto reference = std::make_unique<SharedRegistry>(std::move(registry));
  return plugin_handle_new(reference.release(), &drop_plugin_context, &plugin_symbol);
}

std::string plugin_load_error(const PluginIdentity& identity, std::string_view why) {
  return fmt::format("Cannot load plugin {}: {}. Install its required system shared libraries",
                     format_plugin_identity(identity), text::escape_controls(why));
}

// `name` is inserted unescaped: lookup_plugin_symbol gets here only after finding it among the
// declared plugins.
std::string plugin_symbol_error(std::string_view name, std::string_view symbol, std::string_view why) {
  // The symbol comes from an action module, the reason from the loader, which quotes it.
  return fmt::format("Plugin {} has no symbol '{}': {}", name, text::escape_controls(symbol),
                     text::escape_controls(why));
}

}  // namespace kestrix
