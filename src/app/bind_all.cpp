#include "app/app.h"
#include "app/method_table.h"

namespace qb::app {

void BindSkillFiles(App& app, MethodTable& t);
void BindOrganise(App& app, MethodTable& t);
void BindMarket(App& app, MethodTable& t);
void BindSync(App& app, MethodTable& t);
void BindTeam(App& app, MethodTable& t);

// Sync binds before team: the start hook brings subsystems up in this order
// and the shutdown hook takes them down in reverse.
void BindAll(App& app, MethodTable& t) {
  BindSkillFiles(app, t);
  BindOrganise(app, t);
  BindMarket(app, t);
  BindSync(app, t);
  BindTeam(app, t);
}

}  // namespace qb::app
