// The smallest program on libvexa_utils: a Context runs an event on its own
// thread while LogMgr writes a few lines to standard output.
#include <vexa/Context.h>
#include <vexa/LogMgr.h>

#include <future>

int main() {
  Vexa::LogMgr* log = Vexa::LogMgr::getInstance();
  log->enableLog(Vexa::LOG_TYPE_IO);
  log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "starting %s", "example");

  std::promise<void> done;
  Vexa::Context ctx(16);  // at most 16 pending events
  auto* ev = new Vexa::Event(1, 42);
  ev->setCallback(
      [log](Vexa::Event* e) {
        log->doLog(Vexa::LOG_MEDIUM, __FILE__, __LINE__, "event %u ran with data %llu", e->getId(), e->getData());
        static_cast<std::promise<void>*>(e->getCbData())->set_value();
      },
      &done);
  ctx.queueEvent(ev);  // the context owns the event from here on
  done.get_future().wait();

  log->doLog(Vexa::LOG_VERBOSE, __FILE__, __LINE__, "not shown: below the default threshold");
  log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "done");
  return 0;
}
