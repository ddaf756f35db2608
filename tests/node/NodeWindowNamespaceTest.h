// Internal to the node tests. A node window made inside the node's namespace
// of a fresh pair; hosting needs capture, so every such test has its own.
#pragma once

#include <memory>

#include "NodeNamespaceTest.h"
#include "NodeWindowDriver.h"

class NodeWindowNamespaceTest : public NodeNamespaceTest {
  protected:
    using NodeNamespaceTest::NodeNamespaceTest;

    void SetUp() override {
        NodeNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        window = std::make_unique<nodetest::NodeWindowDriver>();
    }
    void TearDown() override {
        window.reset();
        NodeNamespaceTest::TearDown();
    }

    std::unique_ptr<nodetest::NodeWindowDriver> window;
};
