// Public. The node's endpoint callbacks: plain functions that reach the one
// window through theNodeDialog.
#pragma once

#include <cstdint>
#include <string>

void OnDriverMessage(int slot, const char* data, int length);
void OnNodeDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort);
void OnNodeCapture(const char* data, int length);
void OnNodeMeterReport(int kind, float first, float second);
