#include "pkg/sensor/generators.h"

#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "pkg/sensor/sensor.h"

namespace qrvtrace::sensor {
namespace {

using Chan = stream::Chan;

// The task of a source over the generator `gen`, until the source's control queue closes: each
// value the generator has made goes to `emit`, which appends the events it makes to a batch, and
// the batch is sent on `data` in one go. The generator is stopped with it.
template <class Emit>
void startSource(Sensor& s, const char* name, const std::shared_ptr<Chan>& ctrl, std::shared_ptr<Chan> data,
                 stream::StreamPtr gen, Emit emit) {
  s.tasks.Go(name, ctrl, [ctrl, data = std::move(data), gen = std::move(gen), emit = std::move(emit)]() mutable {
    std::minstd_rand rng(std::random_device{}());
    deep::runtime::SpinChanBase* const chans[] = {ctrl.get(), gen->Data.get()};
    stream::Batch values;
    stream::Batch events;
    for (;;) {
      if (deep::runtime::SelectRecv(chans, rng) == 0) {
        if (!ctrl->TryRecv() && ctrl->Closed()) break;
        continue;
      }
      values.clear();
      const bool more = gen->Take(values, stream::kBatch);
      for (const std::any& v : values) emit(v, events);
      if (!events.empty()) (void)data->SendBatch(events, ctrl.get());
      events.clear();
      if (!more) break;
    }
    gen->Close();
    data->Close();
  });
}

}  // namespace

stream::StreamPtr newChargenSource(Sensor& s, const api::ChargenEventFilter& filter) {
  auto ctrl = std::make_shared<Chan>(0);
  // Queued like the fan-in's output rather than handed over: a hand-over costs the source a
  // wake-up of the fan-in per event, which bounded the rate of short slices.
  auto data = std::make_shared<Chan>(stream::DataCapacity());
  const uint64_t length = filter.length();
  startSource(s, "chargen", ctrl, data, stream::Chargen(),
              [&s, length, index = uint64_t{0}, payload = std::string(length, ' '),
               pool = std::make_shared<eventPool>()](const std::any& v, stream::Batch& out) mutable {
                const auto* c = std::any_cast<std::string>(&v);
                if (c == nullptr || c->empty()) return;
                payload[index % length] = (*c)[0];
                if (++index % length != 0) return;
                auto e = s.NewEvent(*pool);
                e->mutable_chargen()->set_index(index);
                e->mutable_chargen()->set_characters(payload);
                out.emplace_back(Event(std::move(e)));
              });
  return std::make_shared<stream::Stream>(ctrl, data);
}

stream::StreamPtr newTickerSource(Sensor& s, const api::TickerEventFilter& filter) {
  auto ctrl = std::make_shared<Chan>(0);
  auto data = std::make_shared<Chan>(0);
  startSource(s, "ticker", ctrl, data, stream::Ticker(std::chrono::nanoseconds(filter.interval())),
              [&s](const std::any& v, stream::Batch& out) {
                const auto* t = std::any_cast<std::chrono::system_clock::time_point>(&v);
                if (t == nullptr) return;
                const int64_t ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
                auto e = s.NewEvent();
                e->mutable_ticker()->set_seconds(ns / 1000000000);
                e->mutable_ticker()->set_nanoseconds(ns);
                out.emplace_back(Event(std::move(e)));
              });
  return std::make_shared<stream::Stream>(ctrl, data);
}

}  // namespace qrvtrace::sensor
