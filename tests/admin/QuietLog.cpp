// Log records of the administration tests that no test collects go nowhere: the framework's
// own target would keep them for a message box that nobody answers.

#include "AdminTestSupport.h"

namespace {

class QuietLog : public ::testing::Environment {
public:
    void SetUp() override { log_ = std::make_unique<admintest::LogLines>(); }
    void TearDown() override { log_.reset(); }

private:
    std::unique_ptr<admintest::LogLines> log_;
};

[[maybe_unused]] ::testing::Environment* const quietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace
