// Telemetry filters and streams: a filter's evaluation, compiled and as the plain tree walk,
// and a stream chain's values per second beside one kit channel between two threads.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "pkg/expression/expression.h"
#include "pkg/stream/stream.h"
#include "runtime/chan.h"
#include "alloc_count.h"


namespace {

namespace expression = qrvtrace::expression;
namespace stream = qrvtrace::stream;
using Node = expression::api::Expression;
using expression::HostValue;

Node Id(const char* name) {
  Node n;
  n.set_type(Node::IDENTIFIER);
  n.set_identifier(name);
  return n;
}
Node Bin(Node::ExpressionType t, const Node& l, const Node& r) {
  Node n;
  n.set_type(t);
  *n.mutable_binary_op()->mutable_lhs() = l;
  *n.mutable_binary_op()->mutable_rhs() = r;
  return n;
}

// pid = 1 AND (comm LIKE "*sh" OR uid < 1000) over an event of ten fields, every field read.
struct Filter {
  Filter() {
    tree = Bin(Node::LOGICAL_AND, Bin(Node::EQ, Id("pid"), *expression::Value(uint32_t{1})),
               Bin(Node::LOGICAL_OR, Bin(Node::LIKE, Id("comm"), *expression::Value("*sh")),
                   Bin(Node::LT, Id("uid"), *expression::Value(uint32_t{1000}))));
    filter = std::move(expression::NewExpression(&tree).filter);
    types = {{"pid", expression::api::UINT32}, {"tid", expression::api::UINT32}, {"ppid", expression::api::UINT32},
             {"uid", expression::api::UINT32}, {"gid", expression::api::UINT32}, {"comm", expression::api::STRING},
             {"exe", expression::api::STRING}, {"flags", expression::api::UINT64}, {"cpu", expression::api::UINT32},
             {"ts", expression::api::TIMESTAMP}};
    values = {{"pid", uint32_t{1}},   {"tid", uint32_t{1}},        {"ppid", uint32_t{0}},
              {"uid", uint32_t{500}}, {"gid", uint32_t{500}},      {"comm", "cat"},
              {"exe", "/usr/bin/cat"}, {"flags", uint64_t{0x8000}}, {"cpu", uint32_t{3}},
              {"ts", uint64_t{1700000000000000000ull}}};
  }
  Node tree;
  std::unique_ptr<expression::Expression> filter;
  expression::FieldTypeMap types;
  expression::FieldValueMap values;
};

template <bool kCompiled>
void Evaluate(benchmark::State& state) {
  Filter f;
  if (!(kCompiled ? f.filter->Evaluate(f.types, f.values) : f.filter->EvaluateWalk(f.types, f.values)).value.Truth()) {
    state.SkipWithError("the filter does not hold");
    return;
  }
  const long allocs = qrv_test::allocations.load();
  for (auto _ : state) {
    expression::EvalResult r = kCompiled ? f.filter->Evaluate(f.types, f.values) : f.filter->EvaluateWalk(f.types, f.values);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_eval"] =
      static_cast<double>(qrv_test::allocations.load() - allocs) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_Evaluate(benchmark::State& state) { Evaluate<true>(state); }
void BM_EvaluateOracle(benchmark::State& state) { Evaluate<false>(state); }
BENCHMARK(BM_Evaluate);
BENCHMARK(BM_EvaluateOracle);

// Chargen → fan-in → Filter → Do → Limit, read to its end.
void BM_StreamChain(benchmark::State& state) {
  auto [joined, joiner] = stream::NewJoiner();
  joiner.Add(stream::Chargen());
  // The stages outlive this function by a little: what they touch is shared with them.
  auto seen = std::make_shared<std::atomic<int64_t>>(0);
  stream::StreamPtr s = stream::Filter(joined, [](const std::any& v) { return v.type() == typeid(std::string); });
  s = stream::Do(s, [seen](const std::any&) { seen->fetch_add(1, std::memory_order_relaxed); });
  s = stream::Limit(s, static_cast<int64_t>(state.max_iterations));
  for (auto _ : state) {
    std::optional<std::any> v = s->Next();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  s->Close();
  while (s->Next()) {
  }
}
BENCHMARK(BM_StreamChain)->UseRealTime();

// The anchor: one kit channel of capacity 1024 between two threads, the same values.
void BM_ChannelPair(benchmark::State& state) {
  deep::runtime::Chan<std::any> c(1024);
  std::thread producer([&c] {
    char ch = ' ';
    while (c.Send(std::any(std::string(1, ch)))) ch = ch == '~' ? ' ' : static_cast<char>(ch + 1);
  });
  for (auto _ : state) {
    std::optional<std::any> v = c.Recv();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  c.Close();
  producer.join();
}
BENCHMARK(BM_ChannelPair)->UseRealTime();

}  // namespace
