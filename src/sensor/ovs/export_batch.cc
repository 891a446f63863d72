// Flow export, batching and framing: each encoded FlowInfo goes into its collector's buffer as a
// flow_info field after the host-name prefix; a full buffer is sent with the collector framing.
#include "flow_info.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdlib>
#include <cstring>

#include "sensor/common/collector.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"
#include "sensor/common/transport.h"
#include "sensor/ovs/export_internal.h"

namespace {

// Per collector slot, owned by the thread that runs the passes.
protobuf_export_frame *sp_proto_buf[NUM_COLLECTOR_BUFS];
uint32_t s_proto_buf_size[NUM_COLLECTOR_BUFS];
uint32_t s_proto_buf_records[NUM_COLLECTOR_BUFS];  // flow records in each batch, for the channel's count
uint32_t s_proto_buf_alloc = 0;  // bytes of each buffer after its length field
// Largest batch per slot, fixed when the connected list is built: datagrams stay within one UDP packet.
uint32_t s_proto_buf_limit[NUM_COLLECTOR_BUFS];
int s_connected_collectors[NUM_COLLECTOR_BUFS];
int s_num_connected_collectors = 0;
uint64_t s_prev_capture_drops = 0;

// Key of FlowInfoFromSensor.flow_info: each FlowInfo is appended to a batch as one such field.
constexpr uint32_t kFlowInfoTag = google::protobuf::internal::WireFormatLite::MakeTag(
    SensorProto::FlowInfoFromSensor::kFlowInfoFieldNumber,
    google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);

// Sends a slot's batch and empties it. Bytes handed to the channel, 0 when the send failed, -1
// when the slot has no channel.
long flush_collector_buf(int slot) {
  channel *ch = get_collector_channel(slot, COLLECTOR_TARGET_FLOW);
  protobuf_export_frame *frame = sp_proto_buf[slot];
  uint32_t used = s_proto_buf_size[slot];
  uint32_t records = s_proto_buf_records[slot];
  s_proto_buf_size[slot] = 0;
  s_proto_buf_records[slot] = 0;
  if (ch == nullptr) {
    pr_level(LOG_LVL_ERR, "Can not get transport channel for flow export\n");
    return -1;
  }
  frame->size = used;
  long r;
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    r = transport_send_records(ch, frame, used + sizeof(frame->size), 10000, records);
  } else {
    r = transport_send_records(ch, frame->proto_buf, used, 10000, records);
  }
  release_collector_channel(ch);
  if (r == -1) {
    set_proto_export_iface_info_changed(1);
    return 0;
  }
  return r;
}

// Sending step 2: the slots connected this pass, in slot order. Returns how many.
int build_connected_collectors_list(int num_collectors) {
  int prev_count = s_num_connected_collectors;
  int count = 0;
  bool changed = false;
  uint32_t export_limit = sensor_conf.export_size < s_proto_buf_alloc ? sensor_conf.export_size : s_proto_buf_alloc;
  for (int i = 0; i < num_collectors; i++) {
    channel *ch = get_collector_channel(i, COLLECTOR_TARGET_FLOW);
    bool connected = transport_ready(ch);
    uint32_t limit = export_limit;
    if (ch != nullptr && get_transport_type(ch) == TRANSPORT_TYPE_DGRAM && limit > MAX_UDP_DATAGRAM) {
      limit = MAX_UDP_DATAGRAM;
    }
    s_proto_buf_limit[i] = limit;
    release_collector_channel(ch);
    if (!connected) {
      pr_level(LOG_LVL_DEBUG, "Collectors %d is NOT in connected state.\n", i);
      continue;
    }
    if (count >= prev_count || s_connected_collectors[count] != i) {
      changed = true;
    }
    s_connected_collectors[count++] = i;
  }
  if (count != prev_count) {
    pr_level(LOG_LVL_DEBUG, "Number of connected collectors changed from %d to %d.\n", prev_count, count);
    changed = true;
  }
  if (changed) {
    set_proto_export_iface_info_changed(1);
  }
  s_num_connected_collectors = count;
  pr_level(LOG_LVL_DEBUG, "Number of connected collectors = %d.\n", count);
  return count;
}

}  // namespace

namespace {

// The pass being sent, begun by its first records and ended by export_send_end: batches fill across
// the windows of a pass as if its records had come in one piece.
struct send_pass {
  bool begun;
  int num_collectors;
  int connected;
  uint8_t drop_field[16];  // the drop count, into the first FlowInfo that is batched, as its last field
  uint32_t drop_size;
  bool drop_pending;
  uint32_t unsent;     // records lost for want of a connected collector
  uint32_t too_large;  // records that fit no batch: said once per pass, not once each
  uint32_t largest;
  uint64_t sent;
};
send_pass s_pass;

// Sending steps 1 and 2: the capture's drops since the last pass, the connected collectors.
void begin_send_pass(void) {
  s_pass = send_pass{};
  s_pass.begun = true;
  uint32_t drop_count = 0;
  if (g_export_services.capture_drops != nullptr) {
    uint64_t drops = g_export_services.capture_drops();
    drop_count = static_cast<uint32_t>(drops - s_prev_capture_drops);
    s_prev_capture_drops = drops;
  }
  int num_collectors = static_cast<int>(conf_load(sensor_conf.num_of_collectors));
  if (num_collectors > NUM_COLLECTOR_BUFS) {
    num_collectors = NUM_COLLECTOR_BUFS;
  }
  s_pass.num_collectors = num_collectors;
  s_pass.connected = build_connected_collectors_list(num_collectors);
  if (drop_count != 0) {
    s_pass.drop_size = static_cast<uint32_t>(encode_pkt_drop_count(drop_count, s_pass.drop_field) - s_pass.drop_field);
    s_pass.drop_pending = true;
  }
}

}  // namespace

// Sending steps 3 and 4 over records the scan encoded.
void export_send_records(const uint8_t *area, uint32_t num_records) {
  if (!s_pass.begun) {
    begin_send_pass();
  }
  const int connected = s_pass.connected;
  if (connected == 0) {
    s_pass.unsent += num_records;
    return;
  }
  if (g_host_name_id_size < 0 || g_host_name_id_size > HOSTNAME_ID_MAX) {
    return;
  }
  const uint32_t prefix = static_cast<uint32_t>(g_host_name_id_size);
  const uint32_t num_collectors = static_cast<uint32_t>(s_pass.num_collectors);
  const uint8_t *entry = area;
  for (uint32_t i = 0; i < num_records; i++) {
    export_entry_head head;
    memcpy(&head, entry, sizeof(head));
    const uint8_t *body = entry + sizeof(head);
    entry = body + head.size;
    uint32_t size = head.size + (s_pass.drop_pending ? s_pass.drop_size : 0);
    uint32_t need = static_cast<uint32_t>(google::protobuf::io::CodedOutputStream::VarintSize32(kFlowInfoTag) +
                                          google::protobuf::io::CodedOutputStream::VarintSize32(size)) +
                    size;
    int slot = static_cast<int>(head.hash % num_collectors);
    bool slot_connected = false;
    for (int c = 0; c < connected; c++) {
      if (s_connected_collectors[c] == slot) {
        slot_connected = true;
        break;
      }
    }
    if (!slot_connected) {
      slot = s_connected_collectors[head.hash % static_cast<uint32_t>(connected)];
    }
    uint32_t limit = s_proto_buf_limit[slot];
    uint32_t used = s_proto_buf_size[slot];
    if (used + (used == 0 ? prefix : 0) + need > limit && used != 0) {
      long r = flush_collector_buf(slot);
      if (r < 0) {
        continue;  // no channel: the batch and this record are lost
      }
      s_pass.sent += static_cast<uint64_t>(r);
      used = 0;
    }
    if (prefix + need > limit) {
      s_pass.too_large++;
      if (need > s_pass.largest) s_pass.largest = need;
      continue;
    }
    if (sp_proto_buf[slot] == nullptr) {
      // A slot's buffer is made for its first record: most of the slots never see one.
      size_t bytes = sizeof(protobuf_export_frame) + s_proto_buf_alloc;
      sp_proto_buf[slot] = static_cast<protobuf_export_frame *>(malloc(bytes));
      if (sp_proto_buf[slot] == nullptr) {
        pr_level(LOG_LVL_ERR, "Unable to create export buffer.\n");
        continue;
      }
    }
    uint8_t *out = sp_proto_buf[slot]->proto_buf;
    if (used == 0) {
      memcpy(out, g_hostname_id_buf, prefix);
      used = prefix;
    }
    uint8_t *end = google::protobuf::io::CodedOutputStream::WriteTagToArray(kFlowInfoTag, out + used);
    end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(size, end);
    memcpy(end, body, head.size);
    end += head.size;
    if (s_pass.drop_pending) {
      memcpy(end, s_pass.drop_field, s_pass.drop_size);
      end += s_pass.drop_size;
    }
    used = static_cast<uint32_t>(end - out);
    s_proto_buf_size[slot] = used;
    s_proto_buf_records[slot]++;
    s_pass.drop_pending = false;
  }
}

// Sending step 5: what the batches still hold goes out, and what was lost is said once.
uint64_t export_send_end(void) {
  if (!s_pass.begun) {
    return 0;
  }
  s_pass.begun = false;
  if (s_pass.connected == 0) {
    // Lost to the export: said at the default level, once per pass with the count.
    if (s_pass.unsent != 0) {
      pr_level(LOG_LVL_WARN, "%u flow records dropped: no collector connected\n", s_pass.unsent);
    }
    return 0;
  }
  if (s_pass.too_large != 0) {
    pr_level(LOG_LVL_ERR, "%u serialized protobufs to be exported are larger than buffer and were dropped.\n"
             "Export buffer size: %d, largest Pb size: %d\n", s_pass.too_large, static_cast<int>(sensor_conf.export_size),
             static_cast<int>(s_pass.largest));
  }
  for (int slot = 0; slot < s_pass.num_collectors; slot++) {
    if (s_proto_buf_size[slot] != 0) {
      long r = flush_collector_buf(slot);
      if (r > 0) {
        s_pass.sent += static_cast<uint64_t>(r);
      }
    }
  }
  return s_pass.sent;
}

void init_export_batches(void) {
  s_proto_buf_alloc = sensor_conf.export_size;
}

void send_dummy_export(void) {
  channel *ch = get_collector_channel(0, COLLECTOR_TARGET_PCAP);
  if (ch == nullptr) {
    pr_level(LOG_LVL_WARN, "can not get pcap channel\n");
    return;
  }
  if (g_host_name_id_size < 0 || g_host_name_id_size > HOSTNAME_ID_MAX) {
    release_collector_channel(ch);
    return;
  }
  uint8_t frame[4 + HOSTNAME_ID_BUF_SIZE];
  uint32_t size = static_cast<uint32_t>(g_host_name_id_size);
  memcpy(frame, &size, 4);
  memcpy(frame + 4, g_hostname_id_buf, size);
  if (get_transport_type(ch) == TRANSPORT_TYPE_STREAM) {
    transport_send(ch, frame, size + 4, 1000);
  } else {
    transport_send(ch, frame + 4, size, 1000);
  }
  release_collector_channel(ch);
}
