// Internal to the node tests. A fresh namespace pair for every test, with the
// test's thread inside the node's namespace, so that whatever node the test
// starts binds and captures there, and a port free on the node's address.
#pragma once

#include <cstdint>
#include <memory>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"

class NodeNamespaceTest : public NetnsPairTest {
  protected:
    explicit NodeNamespaceTest(const char* nodeAddress = testsupport::NetnsPair::kNodeAddress)
        : nodeAddress(nodeAddress) {}

    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        inNode = std::make_unique<testsupport::EnterNamespace>(pair->NodeNs());
        ASSERT_TRUE(inNode->Ok());
        port = peers::FreePort(nodeAddress);
    }
    void TearDown() override { inNode.reset(); }

    const char* const nodeAddress;
    std::unique_ptr<testsupport::EnterNamespace> inNode;
    uint16_t port = 0;
};
