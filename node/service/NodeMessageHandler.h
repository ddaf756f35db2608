// Public. The node's endpoint callbacks: plain functions that reach the one
// NodeService through theNodeService.
#pragma once

#include <cstdint>
#include <string>

void OnDriverMessage(int slot, const char* data, int length);
void OnDriverConnection(int slot, bool connected);
// `arrivedAtNs`: the kernel's stamp of the datagram's arrival (realtime ns).
void OnNodeDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort,
                    int64_t arrivedAtNs);
void OnNodeCapture(const char* data, int length);
void OnNodeMeterReport(int kind, float first, float second);
