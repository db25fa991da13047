#pragma once
// The Robot dynamics methods and the total_mass property, registered as one
// member group of the Robot class by dynamics_robot.cpp.
#include "bind.hpp"
#include "quorvel/model/model.hpp"

namespace quorvel::py {

extern const char* const kCrbaDoc;
extern const char* const kRneaDoc;
extern const char* const kForwardDynamicsDoc;
extern const char* const kGravityTorqueDoc;
extern const char* const kCenterOfMassDoc;
extern const char* const kTotalMassDoc;

PyObject* robot_crba(const model::Robot& robot, const Args& a);
PyObject* robot_rnea(const model::Robot& robot, const Args& a);
PyObject* robot_forward_dynamics(const model::Robot& robot, const Args& a);
PyObject* robot_gravity_torque(const model::Robot& robot, const Args& a);
PyObject* robot_center_of_mass(const model::Robot& robot, const Args& a);
double robot_total_mass(const model::Robot& robot);

}  // namespace quorvel::py
