// Uses the installed headers and library: logs to standard output and runs
// one event on a Context, so that the library and its platform libraries
// are loaded and called.
#include <vexa/Context.h>
#include <vexa/LogMgr.h>

#include <future>

int main() {
  Vexa::LogMgr* log = Vexa::LogMgr::getInstance();
  log->enableLog(Vexa::LOG_TYPE_IO);

  std::promise<void> done;
  Vexa::Context ctx(4);
  auto* ev = new Vexa::Event(7, 42);
  ev->setCallback(
      [log](Vexa::Event* e) {
        log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "installed library ran event %u with data %llu", e->getId(),
                   e->getData());
        static_cast<std::promise<void>*>(e->getCbData())->set_value();
      },
      &done);
  ctx.queueEvent(ev);
  done.get_future().wait();
  return 0;
}
