#pragma once

// Shared by the shape evaluation tests: the stand-in action module (loaded once per process), an
// action lookup that maps call names to it, pipelines parsed from text, and plain texts of
// descriptions, stream types and report rows to compare against.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/core_types/action_call.hpp"
#include "kestrix/core_types/ffi_containers.hpp"
#include "kestrix/core_types/value_desc.hpp"
#include "kestrix/parser/parse_error.hpp"
#include "kestrix/parser/parse_pipeline.hpp"
#include "kestrix/pipeline/verifier/check.hpp"

namespace kestrix::testing {

// The shape fixture module with its counters; opened on first use and kept open.
class ShapeModule {
 public:
  static const ShapeModule& get() {
    static const ShapeModule module;
    return module;
  }

  ffi::kx_shapecheck_fn shapecheck() const { return entry<ffi::kx_shapecheck_fn>("shapecheck"); }
  ffi::kx_process_fn process() const { return entry<ffi::kx_process_fn>("process"); }
  std::int64_t live() const { return counter("fixture_live_allocations"); }
  std::int64_t prepared() const { return counter("fixture_prepared_states"); }
  std::int64_t released() const { return counter("fixture_prepared_released"); }
  std::int64_t process_calls() const { return counter("fixture_process_calls"); }
  std::string calls() const { return entry<const char* (*)()>("fixture_calls")(); }
  void reset_calls() const { entry<void (*)()>("fixture_reset_calls")(); }
  std::int64_t list_records() const { return counter("fixture_list_records"); }
  void release_kept() const { entry<void (*)()>("fixture_release_kept")(); }

 private:
  ShapeModule() : handle_(dlopen(KESTRIX_FIXTURE_SHAPE_ACTION, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) ADD_FAILURE() << "cannot open the shape fixture: " << dlerror();
  }
  template <class F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  std::int64_t counter(const char* name) const { return entry<std::int64_t (*)()>(name)(); }

  void* handle_;
};

// Every name answered by the shape fixture.
inline ActionEntriesMap fixture_actions(std::initializer_list<const char*> names = {"act"}) {
  ActionEntriesMap actions;
  for (const char* name : names) {
    actions.add(
        ActionEntries{name, ShapeModule::get().shapecheck(), ShapeModule::get().process(), std::nullopt});
  }
  return actions;
}

inline Program parse(std::string_view text) {
  auto program = parse_pipeline(text);
  if (!program) {
    ADD_FAILURE() << "does not parse: " << format_parse_error(program.error().back());
    return {};
  }
  return std::move(*program);
}

// "any", "k2" (kinds, no shape), "k2[2,*]", "(k8[4],k1)": the fixture's own notation.
inline std::string desc_text(const ffi::ValueTypeDesc& desc) {
  if (desc.tag == ffi::FFI_DESC_UNCONSTRAINED) return "any";
  if (desc.tag == ffi::FFI_DESC_SINGLE) {
    std::string text = "k" + std::to_string(desc.u.single.kinds);
    if (const auto dims = desc_dimensions(desc)) {
      text += "[";
      for (std::size_t i = 0; i < dims->size(); ++i) {
        if (i != 0) text += ",";
        text += (*dims)[i].tag == ffi::FFI_SOME ? std::to_string((*dims)[i].value) : "*";
      }
      text += "]";
    }
    return text;
  }
  std::string text = "(";
  const auto components = desc_components(desc);
  for (std::size_t i = 0; i < components.size(); ++i) text += (i == 0 ? "" : ",") + desc_text(components[i]);
  return text + ")";
}

// A description from sizes: below 0 is open.
inline ValueDesc single(PayloadKind kinds, std::optional<std::vector<std::int64_t>> sizes = std::nullopt) {
  if (!sizes) return ValueDesc::single(kinds, std::nullopt);
  Dimensions dims;
  for (std::int64_t size : *sizes) {
    dims.push_back(size < 0 ? open_dimension() : known_dimension(static_cast<std::uint64_t>(size)));
  }
  return ValueDesc::single(kinds, std::move(dims));
}

template <class... Components>
ValueDesc composite(Components... components) {
  Vec<ffi::ValueTypeDesc> raw;
  (raw.push_back(std::move(components).release()), ...);
  return ValueDesc::composite(std::move(raw));
}

// The payload type text, or "none" for no stream type.
inline std::string stream_text(const StreamType& type) {
  return type ? payload_type_text(*type) : "none";
}

// The entry at a location: "no entry", "none" or the type's text.
inline std::string entry_text(const ShapeReport& report, std::string_view location) {
  const StreamType* entry = report.stream_type(location);
  return entry == nullptr ? "no entry" : stream_text(*entry);
}

// Every entry, in the order made: "location: type".
inline std::vector<std::string> stream_entries(const ShapeReport& report) {
  std::vector<std::string> entries;
  for (LocationId id : report.stream_type_locations()) {
    entries.push_back(report.locations.text(id) + ": " + stream_text(*report.stream_type(id)));
  }
  return entries;
}

// Every row: "location | action | status | detail | input -> output".
inline std::vector<std::string> row_texts(const ShapeReport& report) {
  std::vector<std::string> rows;
  for (const ShapeReportRow& row : report.rows) {
    rows.push_back(report.location_text(row) + " | " + row.action + " | " +
                   std::string(shape_status_text(row.status)) + " | " + row.detail + " | " +
                   desc_text(report.descs[row.input]) + " -> " + desc_text(report.descs[row.output]));
  }
  return rows;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Every test starts with the fixture's log empty and ends with each prepared state it received
// released once, nothing of the module's left allocated and process never called.
class ShapeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module().reset_calls();
    live_before_ = module().live();
    prepared_before_ = module().prepared();
    released_before_ = module().released();
  }
  void TearDown() override {
    EXPECT_EQ(module().prepared() - prepared_before_, module().released() - released_before_)
        << "prepared states released";
    EXPECT_EQ(module().live(), live_before_) << "the module's allocations";
    EXPECT_EQ(module().process_calls(), 0);
  }
  // The report of a pipeline that must evaluate without a hard error.
  ShapeReport check(std::string_view text, std::initializer_list<const char*> names = {"act"}) {
    auto report = check_pipeline_shapes(parse(text), fixture_actions(names));
    if (!report) {
      ADD_FAILURE() << "hard error: " << report.error();
      return {};
    }
    return std::move(*report);
  }
  // The hard error of a pipeline, or "no error".
  std::string hard_error(std::string_view text) {
    auto report = check_pipeline_shapes(parse(text), fixture_actions());
    return report ? "no error" : report.error();
  }

  static const ShapeModule& module() { return ShapeModule::get(); }
  std::vector<std::string> calls() const { return lines(module().calls()); }
  std::int64_t prepared_here() const { return module().prepared() - prepared_before_; }

 private:
  std::int64_t live_before_ = 0;
  std::int64_t prepared_before_ = 0;
  std::int64_t released_before_ = 0;
};

}  // namespace kestrix::testing
