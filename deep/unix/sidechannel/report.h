// The record a side-channel detector puts on the arbiter's log channel: the thread group and one
// SIDE_CHANNEL forensic event with the detector's source bit; the arbiter completes the rest.
#pragma once

#include "machine_info.pb.h"

#include <cstdint>
#include <memory>

namespace deep::sidechannel {

inline std::shared_ptr<SensorProto::ProcessInfo> Report(uint32_t tgid, SensorProto::SideChannel::SideChannelSrc src) {
  auto info = std::make_shared<SensorProto::ProcessInfo>();
  info->set_process_id(tgid);
  SensorProto::ForensicEvent* fe = info->add_forensic_events();
  fe->set_security_event(SensorProto::SIDE_CHANNEL);
  fe->mutable_side_channel_data()->set_signal_sources_bitmap(src);
  return info;
}

}  // namespace deep::sidechannel
