#include "app/app.h"
#include "app/method_table.h"

namespace qb::app {

void BindSkillFiles(App& app, MethodTable& t);
void BindOrganise(App& app, MethodTable& t);

void BindAll(App& app, MethodTable& t) {
  BindSkillFiles(app, t);
  BindOrganise(app, t);
}

}  // namespace qb::app
