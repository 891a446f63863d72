// Collector list: URLs from the configuration become channels in sensor_conf.
#include "sensor/common/collector.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sensor/common/dropped_flows.h"
#include "sensor/common/sensor_config.h"
#include "sensor/common/sensor_log.h"

// Set to 1 by start_config_service once the configured collectors have been opened.
int s_config_service_started = 0;

namespace {

// Guards collector_channels, the writes to num_of_collectors, and pcap_channel.
std::mutex collector_conf_mutex;

// How long a new collector's connect may wait. A replay's export passes come as fast as the file is
// read and take a connection still in progress one step each, without waiting: a TLS handshake that
// outlasts the live wait (a distant collector, a busy host) would get none of the replay's records.
constexpr long kConnectWaitUs = 100000;
constexpr long kReplayConnectWaitUs = 10000000;

// Logs the URL and returns -1, so a caller can return the result directly.
int collector_url_failed(const char *url) {
  pr_level(LOG_LVL_ERR, "Can not add collector - %s\n", url);
  return -1;
}

}  // namespace

// scheme "://" host ":" port: scheme up to 15 characters, host up to 255 without ":", port up to 5.
bool parse_collector_url(const char *url, collector_url_parts *out) {
  const char *sep = strstr(url, "://");
  if (sep == nullptr) {
    return false;
  }
  size_t scheme_len = static_cast<size_t>(sep - url);
  if (scheme_len == 0 || scheme_len >= sizeof(out->scheme)) {
    return false;
  }
  const char *host = sep + 3;
  const char *colon = strchr(host, ':');
  if (colon == nullptr) {
    return false;
  }
  size_t host_len = static_cast<size_t>(colon - host);
  if (host_len == 0 || host_len >= sizeof(out->host)) {
    return false;
  }
  const char *port = colon + 1;
  size_t port_len = strlen(port);
  if (port_len == 0 || port_len >= sizeof(out->port)) {
    return false;
  }
  memcpy(out->scheme, url, scheme_len);
  out->scheme[scheme_len] = '\0';
  memcpy(out->host, host, host_len);
  out->host[host_len] = '\0';
  // The port runs to the end of the string, so port_len + 1 copies its terminator as well.
  memcpy(out->port, port, port_len + 1);
  return true;
}

void lock_collector_conf() { collector_conf_mutex.lock(); }
void unlock_collector_conf() { collector_conf_mutex.unlock(); }

int conf_collector_url(const char *url, int target) {
  if (url == nullptr) {
    return -1;
  }
  // A quick check without the lock, made only so that the log names the collector that was left
  // out. The real check is made again under the lock before the slot is taken.
  if (target == COLLECTOR_TARGET_FLOW && conf_load(sensor_conf.num_of_collectors) >= MAX_COLLECTORS) {
    // Earlier lines (collector_addr ones open at once) took every slot: say which collector is left out.
    pr_level(LOG_LVL_ERR, "Can not add collector - %s: all %d collector slots are in use\n", url, MAX_COLLECTORS);
    return -1;
  }
  collector_url_parts parts{};
  if (!parse_collector_url(url, &parts)) {
    return collector_url_failed(url);
  }
  // A "file" URL is not resolved, and it is not added to the dropped-flows table.
  if (strcmp(parts.scheme, "file") != 0) {
    sockaddr_storage addr{};
    if (resolve_domain_name(parts.host, parts.port, &addr, 1) != 1) {
      return collector_url_failed(url);
    }
    if (sensor_conf.drop_special_flows) {
      dropped_flows_ht_insert(reinterpret_cast<const sockaddr *>(&addr), parts.host, parts.port);
    }
  }
  channel *ch = open_transport(parts.scheme);
  if (ch == nullptr) {
    return collector_url_failed(url);
  }
  long wait_us = sensor_conf.pcap_file != nullptr ? kReplayConnectWaitUs : kConnectWaitUs;
  // A failed connect is only logged. The channel is still stored, and later readiness checks
  // decide whether it is used.
  if (transport_connect(ch, parts.host, parts.port, wait_us) != 1) {
    pr_level(LOG_LVL_ERR, "can not connect to %s://%s:%s at this time\n", parts.scheme, parts.host, parts.port);
  }
  if (target == COLLECTOR_TARGET_FLOW) {
    lock_collector_conf();
    // Checked again under the lock, because another thread may have filled the last slot since the
    // early check. The channel is closed if no slot is left.
    uint32_t count = conf_load(sensor_conf.num_of_collectors);
    if (count >= MAX_COLLECTORS) {
      unlock_collector_conf();
      close_transport_retry(ch);
      return -1;
    }
    // The channel is stored before the count grows, so a slot below the published count is filled
    // by the time the count covers it.
    sensor_conf.collector_channels[count] = ch;
    conf_store(sensor_conf.num_of_collectors, count + 1);
    unlock_collector_conf();
    note_loopback_collector(ch, count);
  } else {
    lock_collector_conf();
    channel *old = sensor_conf.pcap_channel;
    // The old pcap channel is swapped out under the lock and closed outside it;
    // close_transport_retry returns at once on null.
    sensor_conf.pcap_channel = ch;
    unlock_collector_conf();
    close_transport_retry(old);
  }
  return 1;
}

void note_loopback_collector(const channel *ch, uint32_t slot) {
  if (ch != nullptr && ch->is_loopback) {
    pr_level(LOG_LVL_WARN, "collector %u: 127.0.0.1 discards what it is sent\n", slot);
  }
}

int conf_collector_addr(const char *address) {
  if (address == nullptr) {
    return -1;
  }
  char url[278];
  // An address longer than the buffer is truncated, and the result is then parsed and may be
  // rejected.
  snprintf(url, sizeof(url), "udp://%s", address);
  return conf_collector_url(url, COLLECTOR_TARGET_FLOW);
}

int configure_collectors() {
  // Clears the dropped-flows table before the collectors are re-added. A failed line is only
  // logged, and the function returns 1 in every case.
  dropped_flows_ht_clear();
  for (unsigned i = 0; i < sensor_conf.num_collector_in_cfg && i < MAX_COLLECTORS; i++) {
    conf_collector_url(sensor_conf.collector_addr_str[i], COLLECTOR_TARGET_FLOW);
  }
  return 1;
}

int start_config_service() {
  configure_collectors();
  s_config_service_started = 1;
  return 0;
}

channel *get_collector_channel(int index, int type) {
  channel *ch = nullptr;
  lock_collector_conf();
  if (type == COLLECTOR_TARGET_FLOW) {
    if (index >= 0 && static_cast<unsigned>(index) < conf_load(sensor_conf.num_of_collectors)) {
      ch = sensor_conf.collector_channels[index];
    }
  } else if (type == COLLECTOR_TARGET_PCAP) {
    ch = sensor_conf.pcap_channel;
  }
  // The reference is taken while the lock is held; each non-null result must be given back through
  // release_collector_channel.
  inc_ref_transport_channel(ch);
  unlock_collector_conf();
  return ch;
}

void release_collector_channel(channel *ch) { dec_ref_transport_channel(ch); }

channel *get_connected_collector(uint32_t turn, bool stream_only) {
  // Tries each slot once, starting at turn % n: with n = 3 and turn = 4, it tries 1, 2, then 0.
  // When n is 0 the loop never runs, which also avoids a modulo by zero. A returned channel still
  // holds its reference.
  uint32_t n = conf_load(sensor_conf.num_of_collectors);
  for (uint32_t k = 0; k < n; k++) {
    channel *ch = get_collector_channel(static_cast<int>((turn % n + k) % n), COLLECTOR_TARGET_FLOW);
    if (ch == nullptr) continue;
    // Outside the list's lock: a handshake step may take a while.
    if ((!stream_only || get_transport_type(ch) == TRANSPORT_TYPE_STREAM) && transport_ready(ch)) return ch;
    release_collector_channel(ch);
  }
  return nullptr;
}

void collector_drop(collector_drop_series *series) {
  series->total++;
  // Every drop adds to the total, but only the first drop of a run is logged.
  if (series->in_series++ == 0) {
    pr_level(LOG_LVL_WARN, "%s dropped: no collector connected\n", series->what);
  }
}

void collector_sent(collector_drop_series *series) {
  // Logs the length of the run that has just ended and starts a new one; total is left as it is.
  if (series->in_series != 0) {
    pr_level(LOG_LVL_WARN, "%s sent again after %lu dropped for want of a connected collector\n", series->what,
             static_cast<unsigned long>(series->in_series));
    series->in_series = 0;
  }
}

int get_collector_url(int index, char *buffer, size_t size) {
  channel *ch = get_collector_channel(index, COLLECTOR_TARGET_FLOW);
  if (ch == nullptr) return -1;
  int r = get_transport_url(ch, buffer, size);
  release_collector_channel(ch);
  return r;
}

const config_hooks collector_config_hooks = {conf_collector_addr, conf_collector_url, get_collector_url,
                                             resolve_domain_name};

// Waits one second and tries once more, then logs a warning and returns the last result.
int close_transport_retry(channel *ch) {
  if (ch == nullptr) {
    return 0;
  }
  int rc = close_transport(ch);
  if (rc != 0) {
    sleep(1);
    rc = close_transport(ch);
    if (rc != 0) {
      sleep(1);
      pr_level(LOG_LVL_WARN, "could not close transport - BUSY\n");
    }
  }
  return rc;
}

void close_collectors(long timeout_us) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Every channel, pcap included, is detached and the count is set to 0 under the lock, so no new
  // lookup can find them. The channels are then shut down outside the lock; the array has one
  // extra slot for pcap.
  lock_collector_conf();
  uint32_t count = conf_load(sensor_conf.num_of_collectors);
  channel *channels[MAX_COLLECTORS + 1];
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && i < MAX_COLLECTORS; i++) {
    channels[n++] = sensor_conf.collector_channels[i];
    sensor_conf.collector_channels[i] = nullptr;
  }
  if (sensor_conf.pcap_channel != nullptr) {
    channels[n++] = sensor_conf.pcap_channel;
    sensor_conf.pcap_channel = nullptr;
  }
  conf_store(sensor_conf.num_of_collectors, 0u);
  unlock_collector_conf();
  // One wait shared by all channels, so that many slow collectors do not add up.
  for (uint32_t i = 0; i < n; i++) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
    // Each channel gets only what is left of the shared timeout. With 2 s in all, if the first
    // shutdown takes 1.5 s, the next one gets 0.5 s and every later one gets 0.
    shutdown_transport(channels[i], spent < timeout_us ? timeout_us - spent : 0);
    close_transport_retry(channels[i]);
  }
}

int is_collector_connected(int collector_index) {
  channel *ch = get_collector_channel(collector_index, COLLECTOR_TARGET_FLOW);
  if (ch == nullptr) {
    return 0;
  }
  // A snapshot of the state at the moment of the call; it may have changed by the time the caller
  // acts on it.
  int connected = ch->state == TRANSPORT_STATE_CONNECTED;
  release_collector_channel(ch);
  return connected;
}
