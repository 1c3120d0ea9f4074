#include "app/app.h"
#include "app/method_table.h"

namespace qb::app {

void BindSkillFiles(App& app, MethodTable& t);

void BindAll(App& app, MethodTable& t) {
  BindSkillFiles(app, t);
}

}  // namespace qb::app
