#include "pkg/otel/log_bridge.h"

#include <algorithm>
#include <limits>

namespace velto::otel {
namespace {

constexpr logger::Level kLevels[] = {logger::Level::kDebug, logger::Level::kInfo,
                                     logger::Level::kWarn, logger::Level::kError};

int LevelIndex(logger::Level level) {
  if (level < logger::Level::kInfo) return 0;
  if (level < logger::Level::kWarn) return 1;
  if (level < logger::Level::kError) return 2;
  return 3;
}

void Convert(const std::vector<logger::Attr>& attrs, std::vector<LogKeyValue>& out);

// Nullopt for values that a log record leaves out (an empty group, an empty value).
std::optional<LogValue> ConvertValue(const logger::Value& v) {
  using K = logger::Value::Kind;
  switch (v.kind()) {
    case K::kEmpty:
      return std::nullopt;
    case K::kString:
      return LogValue{v.string()};
    case K::kInt:
      return LogValue{v.int64()};
    case K::kUint:
      if (v.uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return LogValue{std::to_string(v.uint64())};
      }
      return LogValue{static_cast<int64_t>(v.uint64())};
    case K::kDouble:
      return LogValue{v.float64()};
    case K::kBool:
      return LogValue{v.boolean()};
    case K::kDuration:
      return LogValue{static_cast<int64_t>(v.duration().count())};
    case K::kTime:
      return LogValue{static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(v.time().time_since_epoch())
              .count())};
    case K::kError:
    case K::kSteps:
      return LogValue{v.Text()};
    case K::kGroup: {
      LogValue::List list;
      Convert(v.group(), list);
      if (list.empty()) return std::nullopt;
      return LogValue{std::move(list)};
    }
  }
  return std::nullopt;
}

void Convert(const std::vector<logger::Attr>& attrs, std::vector<LogKeyValue>& out) {
  for (const auto& a : attrs) {
    auto v = ConvertValue(a.value);
    if (!v) continue;
    // A group with an empty key is inlined, as structured loggers do.
    if (a.key.empty() && std::holds_alternative<LogValue::List>(v->value)) {
      for (auto& kv : std::get<LogValue::List>(v->value)) out.push_back(std::move(kv));
      continue;
    }
    out.push_back(LogKeyValue{a.key, std::move(*v)});
  }
}

// OTLP wants the keys of a record, and of each list inside it, to be unique, while a record
// may carry one group name twice: a request's wide event gets an `auth` group from the key
// check and another from the authenticator. Groups of one name become one group holding the
// members of both in order; any other repeated key keeps its first place and its last value.
void MergeRepeatedKeys(std::vector<LogKeyValue>& kvs) {
  std::vector<LogKeyValue> merged;
  merged.reserve(kvs.size());
  for (auto& kv : kvs) {
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const LogKeyValue& m) { return m.key == kv.key; });
    if (same == merged.end()) {
      merged.push_back(std::move(kv));
      continue;
    }
    auto* into = std::get_if<LogValue::List>(&same->value.value);
    auto* from = std::get_if<LogValue::List>(&kv.value.value);
    if (into && from) {
      for (auto& member : *from) into->push_back(std::move(member));
    } else {
      same->value = std::move(kv.value);
    }
  }
  for (auto& kv : merged) {
    if (auto* list = std::get_if<LogValue::List>(&kv.value.value)) MergeRepeatedKeys(*list);
  }
  kvs = std::move(merged);
}

}  // namespace

int SeverityOf(logger::Level level) {
  // The logger's levels sit 9 below the severity numbers of the same name.
  return static_cast<int>(level) + kSeverityInfo;
}

LogBridge::LogBridge(std::shared_ptr<LoggerProvider> provider, Scope scope)
    : provider_(std::move(provider)),
      scope_(std::make_shared<const Scope>(std::move(scope))),
      frames_(1) {
  for (int i = 0; i < 4; ++i) enabled_[i] = provider_->Enabled(SeverityOf(kLevels[i]));
}

bool LogBridge::Enabled(logger::Level level) const { return enabled_[LevelIndex(level)]; }

Error LogBridge::Handle(const logger::Record& record) const {
  const int severity = SeverityOf(record.level);
  if (!Enabled(record.level)) return Error();
  LogRecordData out;
  out.scope = scope_;
  out.timeUnixNano = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch()).count());
  out.observedUnixNano = NowUnixNano();
  out.severityNumber = severity;
  out.severityText = std::string(logger::LevelName(record.level));
  out.body = std::string(record.message);

  // The record's own attributes sit in the innermost open group; wrap them outwards.
  std::vector<LogKeyValue> inner;
  Convert(record.attrs, inner);
  for (size_t i = frames_.size() - 1; i >= 1; --i) {
    std::vector<LogKeyValue> level = frames_[i].attrs;
    for (auto& kv : inner) level.push_back(std::move(kv));
    inner.clear();
    if (!level.empty()) inner.push_back(LogKeyValue{frames_[i].group, LogValue{std::move(level)}});
  }
  out.attributes = frames_[0].attrs;
  for (auto& kv : inner) out.attributes.push_back(std::move(kv));
  if (record.source.line() != 0) {
    out.attributes.push_back(
        LogKeyValue{"code.filepath", LogValue{std::string(record.source.file_name())}});
    out.attributes.push_back(
        LogKeyValue{"code.lineno", LogValue{static_cast<int64_t>(record.source.line())}});
    out.attributes.push_back(
        LogKeyValue{"code.function", LogValue{std::string(record.source.function_name())}});
  }
  MergeRepeatedKeys(out.attributes);
  provider_->Emit(std::move(out));
  return Error();
}

std::shared_ptr<logger::Handler> LogBridge::WithAttrs(std::vector<logger::Attr> attrs) const {
  auto h = std::make_shared<LogBridge>(*this);
  Convert(attrs, h->frames_.back().attrs);
  return h;
}

std::shared_ptr<logger::Handler> LogBridge::WithGroup(std::string name) const {
  auto h = std::make_shared<LogBridge>(*this);
  if (name.empty()) return h;
  h->frames_.push_back(Frame{std::move(name), {}});
  return h;
}

}  // namespace velto::otel
