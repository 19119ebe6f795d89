/*
 * Turns telemetry held in memory into serialized OTLP request bodies, and reads the collector's
 * reply. Each encoder writes one resource entry, fills the scope entries under it and serializes
 * the message last. Spans and log records arrive as flat lists and are grouped by scope here,
 * while metrics come already grouped. Log attributes have their own recursive path because their
 * values can nest; the others hold single values.
 */
#include "pkg/otel/otlp_encode.h"

#include "pkg/otel/proto/collector.pb.h"

namespace velto::otel {
namespace {

namespace pc = opentelemetry::proto::common::v1;
namespace pt = opentelemetry::proto::trace::v1;
namespace pl = opentelemetry::proto::logs::v1;
namespace pm = opentelemetry::proto::metrics::v1;
namespace pcol = opentelemetry::proto::collector::v1;

// A visitor with one overload for each scalar type. The value is a protobuf oneof, so setting
// false, 0 or an empty string still marks it as present. `out` is borrowed and must outlive the
// visitor.
struct ValueWriter {
  pc::AnyValue* out;
  void operator()(bool v) const { out->set_bool_value(v); }
  void operator()(int64_t v) const { out->set_int_value(v); }
  void operator()(double v) const { out->set_double_value(v); }
  void operator()(const std::string& v) const { out->set_string_value(v); }
};

void PutAttributes(const std::vector<Attribute>& attrs,
                   google::protobuf::RepeatedPtrField<pc::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    std::visit(ValueWriter{kv->mutable_value()}, a.value.value());
  }
}

// Declared ahead because PutLogAttributes and PutLogValue call each other, one level of nesting
// per round.
void PutLogValue(const LogValue& v, pc::AnyValue* out);

void PutLogAttributes(const std::vector<LogKeyValue>& attrs,
                      google::protobuf::RepeatedPtrField<pc::KeyValue>* out) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    PutLogValue(a.value, kv->mutable_value());
  }
}

// A list value becomes a nested key-value list: "user" holding the pair "id" = 7 is written as a
// kvlist_value whose "id" entry has int_value 7.
void PutLogValue(const LogValue& v, pc::AnyValue* out) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          // An empty AnyValue stands for "no value".
        } else if constexpr (std::is_same_v<X, LogValue::List>) {
          // mutable_kvlist_value selects the list case even when x has no entries, so an empty
          // list stays distinct from no value.
          PutLogAttributes(x, out->mutable_kvlist_value()->mutable_values());
        } else {
          ValueWriter{out}(x);
        }
      },
      v.value);
}

// The length is passed explicitly because ids are raw bytes and may contain zeros, which would end
// a C string early.
std::string Bytes(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

void PutScope(const Scope& s, pc::InstrumentationScope* out) {
  out->set_name(s.name);
  if (!s.version.empty()) out->set_version(s.version);
}

}  // namespace

std::string EncodeTraces(const Resource& resource, const std::vector<SpanData>& spans) {
  pcol::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  PutAttributes(resource.attributes, rs->mutable_resource()->mutable_attributes());
  // Both pointers stay valid for the whole call: the scopes are held by the input spans, and a
  // RepeatedPtrField does not move its messages when it grows.
  std::vector<std::pair<const Scope*, pt::ScopeSpans*>> groups;
  auto scopeOf = [&](const Scope* scope) {
    for (auto& [s, g] : groups) {
      // Equal pointers match at once, otherwise the contents are compared, so separate but equal
      // scope objects share a group. Spans with scopes A, B and a copy of A give two groups, the
      // first with two spans. A null scope matches only null.
      if (s == scope || (s && scope && *s == *scope)) return g;
    }
    auto* g = rs->add_scope_spans();
    // Spans without a scope still get a group, with its scope field left unset.
    if (scope) PutScope(*scope, g->mutable_scope());
    groups.emplace_back(scope, g);
    return g;
  };
  for (const auto& s : spans) {
    auto* out = scopeOf(s.scope.get())->add_spans();
    out->set_trace_id(Bytes(s.context.traceId.bytes.data(), 16));
    out->set_span_id(Bytes(s.context.spanId.bytes.data(), 8));
    // A root span has no valid parent, and OTLP marks a root by leaving this field empty.
    if (s.parentSpanId.IsValid()) out->set_parent_span_id(Bytes(s.parentSpanId.bytes.data(), 8));
    out->set_flags(s.context.flags);
    out->set_name(s.name);
    // Converted by number, so the enumerators of the span's kind must keep the OTLP values.
    // Renumbering them would mislabel spans without a compile error.
    out->set_kind(static_cast<pt::Span::SpanKind>(static_cast<int>(s.kind)));
    out->set_start_time_unix_nano(s.startUnixNano);
    out->set_end_time_unix_nano(s.endUnixNano);
    PutAttributes(s.attributes, out->mutable_attributes());
    out->set_dropped_attributes_count(s.droppedAttributes);
    // An absent status message already means unset in OTLP. The code below is also converted by
    // number.
    if (s.status != tracing::StatusCode::kUnset) {
      auto* st = out->mutable_status();
      st->set_code(static_cast<pt::Status::StatusCode>(static_cast<int>(s.status)));
      if (!s.statusDescription.empty()) st->set_message(s.statusDescription);
    }
  }
  return req.SerializeAsString();
}

std::string EncodeLogs(const Resource& resource, const std::vector<LogRecordData>& records) {
  pcol::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  PutAttributes(resource.attributes, rl->mutable_resource()->mutable_attributes());
  // The same grouping as in EncodeTraces, over the log message types; a change to the matching
  // rule belongs in both.
  std::vector<std::pair<const Scope*, pl::ScopeLogs*>> groups;
  auto scopeOf = [&](const Scope* scope) {
    for (auto& [s, g] : groups) {
      if (s == scope || (s && scope && *s == *scope)) return g;
    }
    auto* g = rl->add_scope_logs();
    if (scope) PutScope(*scope, g->mutable_scope());
    groups.emplace_back(scope, g);
    return g;
  };
  for (const auto& r : records) {
    auto* out = scopeOf(r.scope.get())->add_log_records();
    out->set_time_unix_nano(r.timeUnixNano);
    out->set_observed_time_unix_nano(r.observedUnixNano);
    out->set_severity_number(static_cast<pl::SeverityNumber>(r.severityNumber));
    out->set_severity_text(r.severityText);
    out->mutable_body()->set_string_value(r.body);
    PutLogAttributes(r.attributes, out->mutable_attributes());
    // Span id and flags mean nothing without a trace, so all three are left out for a record
    // logged outside one.
    if (r.traceId.IsValid()) {
      out->set_trace_id(Bytes(r.traceId.bytes.data(), 16));
      out->set_span_id(Bytes(r.spanId.bytes.data(), 8));
      out->set_flags(r.traceFlags);
    }
  }
  return req.SerializeAsString();
}

std::string EncodeMetrics(const Resource& resource, const std::vector<ScopeMetrics>& scopes) {
  pcol::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  PutAttributes(resource.attributes, rm->mutable_resource()->mutable_attributes());
  // Entries are written one for one in input order; two with equal scopes are not merged.
  for (const auto& sm : scopes) {
    auto* outScope = rm->add_scope_metrics();
    PutScope(sm.scope, outScope->mutable_scope());
    for (const auto& m : sm.metrics) {
      auto* out = outScope->add_metrics();
      out->set_name(m.name);
      out->set_description(m.description);
      out->set_unit(m.unit);
      // Gauges and sums share the same point type, so the caller passes the list to fill.
      auto putNumbers = [&](google::protobuf::RepeatedPtrField<pm::NumberDataPoint>* pts) {
        for (const auto& p : m.numbers) {
          auto* dp = pts->Add();
          PutAttributes(p.attributes, dp->mutable_attributes());
          dp->set_start_time_unix_nano(p.startUnixNano);
          dp->set_time_unix_nano(p.timeUnixNano);
          // The value is either a double or an int64_t, and its type is kept on the wire; an
          // integer is not widened to a double.
          if (const double* d = std::get_if<double>(&p.value)) {
            dp->set_as_double(*d);
          } else {
            dp->set_as_int(std::get<int64_t>(p.value));
          }
        }
      };
      // The kind decides which of the metric's point lists is read; points held in the other lists
      // are not written.
      switch (m.kind) {
        case MetricKind::kGauge:
          putNumbers(out->mutable_gauge()->mutable_data_points());
          break;
        case MetricKind::kSum: {
          auto* sum = out->mutable_sum();
          // Cumulative means each value is a total since its start time, so producers must supply
          // running totals and not changes since the last export.
          sum->set_aggregation_temporality(pm::AGGREGATION_TEMPORALITY_CUMULATIVE);
          sum->set_is_monotonic(m.monotonic);
          putNumbers(sum->mutable_data_points());
          break;
        }
        case MetricKind::kHistogram: {
          auto* h = out->mutable_histogram();
          h->set_aggregation_temporality(pm::AGGREGATION_TEMPORALITY_CUMULATIVE);
          for (const auto& p : m.histograms) {
            auto* dp = h->add_data_points();
            PutAttributes(p.attributes, dp->mutable_attributes());
            dp->set_start_time_unix_nano(p.startUnixNano);
            dp->set_time_unix_nano(p.timeUnixNano);
            dp->set_count(p.count);
            dp->set_sum(p.sum);
            // OTLP expects one more count than bounds, the last being for values above the highest
            // bound: bounds 1 and 5 go with three counts. Both lists are copied unchecked, so the
            // producer must keep to this.
            for (uint64_t c : p.bucketCounts) dp->add_bucket_counts(c);
            for (double b : p.bounds) dp->add_explicit_bounds(b);
          }
          break;
        }
        case MetricKind::kSummary: {
          auto* s = out->mutable_summary();
          for (const auto& p : m.summaries) {
            auto* dp = s->add_data_points();
            PutAttributes(p.attributes, dp->mutable_attributes());
            dp->set_start_time_unix_nano(p.startUnixNano);
            dp->set_time_unix_nano(p.timeUnixNano);
            dp->set_count(p.count);
            dp->set_sum(p.sum);
            for (const auto& [q, v] : p.quantiles) {
              auto* qv = dp->add_quantile_values();
              qv->set_quantile(q);
              qv->set_value(v);
            }
          }
          break;
        }
      }
    }
  }
  return req.SerializeAsString();
}

Result<PartialSuccess> DecodeExportResponse(std::string_view body) {
  pcol::ExportServiceResponse resp;
  // An empty body parses as a message with no fields set, which leaves rejected at 0 and the
  // message empty.
  if (!resp.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return errors::New("malformed export response");
  }
  PartialSuccess ps;
  if (resp.has_partial_success()) {
    // A partial rejection is still an ok Result, so the caller has to look at `rejected` and
    // `message` itself.
    ps.rejected = resp.partial_success().rejected();
    ps.message = resp.partial_success().error_message();
  }
  return ps;
}

}  // namespace velto::otel
