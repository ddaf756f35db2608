// Public. The node's endpoint callbacks: plain functions that reach the one
// NodeService through theNodeService.
#pragma once

#include <cstdint>
#include <string>

void OnDriverMessage(int slot, const char* data, int length);
void OnDriverConnection(int slot, bool connected);
void OnNodeDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort);
void OnNodeCapture(const char* data, int length);
void OnNodeMeterReport(int kind, float first, float second);
