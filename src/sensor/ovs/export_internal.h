// Pieces of the flow export shared between its files; no other module includes this.
#pragma once

#include "flow_info.pb.h"

#include <sys/time.h>

#include "sensor/common/flow_table.h"
#include "sensor/ovs/pb_export.h"

// Services other modules lent the export (set_export_services).
extern export_services g_export_services;

// Builds the FlowInfo of one snapshot into fi (cleared first; its storage is reused).
void build_flow_info(SensorProto::FlowInfo *fi, const flow_record &r, const timeval &tv);

// Allocates the per-collector batch buffers and the reused FlowInfo; 0 or -1.
int init_export_batches(void);
