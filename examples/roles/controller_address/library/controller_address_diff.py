#!/usr/bin/python3
# Shows a controller's address before and after a planned change as a diff
# (ansible-playbook --diff); changes nothing itself.

DOCUMENTATION = r"""
module: controller_address_diff
short_description: Before and after of a planned address change, as a diff
description:
  - Reports changed when I(before) and I(after) differ, with both as the
    task's diff, so that C(--check --diff) shows what a change would do.
    Changes nothing.
options:
  before:
    description: The connection's address as the controller shows it now.
    type: str
    required: true
  after:
    description: The same after the planned change.
    type: str
    required: true
  before_header:
    description: The name of the before side.
    type: str
    default: now
  after_header:
    description: The name of the after side.
    type: str
    default: planned
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(
            before=dict(type="str", required=True),
            after=dict(type="str", required=True),
            before_header=dict(type="str", default="now"),
            after_header=dict(type="str", default="planned"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    module.exit_json(
        changed=p["before"] != p["after"],
        diff=dict(
            before=p["before"], after=p["after"], before_header=p["before_header"], after_header=p["after_header"]
        ),
    )


if __name__ == "__main__":
    main()
