#include "pkg/logger/event.h"

#include <random>

#include "pkg/codes/codes.h"
#include "pkg/logger/logger.h"

namespace velto::logger {
namespace internal {
const Sampler& CurrentSampler();
// The head of the current chain; published chains are never freed, so no reference count
// needs to move for it.
const Handler& CurrentRoot();
SteadyTime SteadyNow();
}  // namespace internal

namespace {
const ContextKey<std::shared_ptr<Event>> kEventKey;

// The most attributes a thread's spare record list keeps room for between events.
constexpr size_t kKeepAttrs = 64;

double UniformUnit() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}
}  // namespace

bool TailSampler::Sample(const EventSummary& event) const {
  double r = UniformUnit();  // drawn on every call, whatever decides
  return event.errorCount > 0 || event.duration > SlowThreshold || SampleRate > r;
}

Event::Event(std::string message, std::vector<Attr> attrs, std::source_location pc)
    : start_(std::chrono::system_clock::now()),
      startSteady_(internal::SteadyNow()),
      message_(std::move(message)),
      attrs_(std::move(attrs)),
      pc_(pc) {}

void Event::AddList(std::vector<Attr> attrs) {
  std::lock_guard lock(mu_);
  if (attrs_.empty()) {
    attrs_ = std::move(attrs);
    return;
  }
  attrs_.insert(attrs_.end(), std::make_move_iterator(attrs.begin()),
                std::make_move_iterator(attrs.end()));
}

void Event::SetError(velto::Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(err));
}

void Event::End() {
  std::lock_guard lock(mu_);
  if (written_) return;
  written_ = true;
  duration_ = internal::SteadyNow() - startSteady_;
  if (!internal::CurrentSampler().Sample(EventSummary{errors_.size(), duration_})) return;

  const Level level = errors_.empty() ? Level::kInfo : Level::kError;
  if (!Enabled(level)) return;
  const Handler& handler = internal::CurrentRoot();
  if (!handler.Enabled(level)) return;

  std::vector<Attr> errs;
  errs.reserve(errors_.size());
  for (size_t i = 0; i < errors_.size(); ++i) {
    const velto::Error& e = errors_[i];
    auto code = fault::GetCode(e);
    errs.push_back(Group(std::to_string(i), "internal", fault::InternalMessage(e), "public",
                         fault::UserFacingMessage(e), "code", code ? *code : codes::URN(), "steps",
                         fault::Flatten(e)));
  }
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.message = errors_.empty() ? std::string_view(message_) : std::string_view("error");
  record.source = pc_;
  // The thread's attribute list keeps its room from one event to the next; an event ended
  // while this one is being handled finds it taken and makes its own.
  thread_local std::vector<Attr> spare;
  record.attrs.swap(spare);
  record.attrs.reserve(2 + attrs_.size());
  record.attrs.emplace_back("errors", std::move(errs));
  // Borrowed from the event, which outlives the record.
  record.attrs.emplace_back("log_meta", Value::MembersAt(logMeta_));
  // Written once: what the event holds is not needed afterwards.
  for (Attr& a : attrs_) record.attrs.push_back(std::move(a));
  attrs_.clear();
  handler.Handle(record).Ignore();
  record.attrs.clear();
  if (record.attrs.capacity() <= kKeepAttrs) spare.swap(record.attrs);
}

namespace internal {

WideEvent StartWideEventList(const Context& ctx, EventMessageAt message, std::vector<Attr> attrs) {
  auto event = std::make_shared<Event>(std::move(message.text), std::move(attrs), message.where);
  return WideEvent{WithValue(ctx, kEventKey, event), event};
}

void SetList(const Context& ctx, std::vector<Attr> attrs) {
  if (const auto* event = ctx.Value(kEventKey); event && *event)
    (*event)->AddList(std::move(attrs));
}

}  // namespace internal
}  // namespace velto::logger
