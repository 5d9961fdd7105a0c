"""The varo rollout's controller side, shared by its Ansible plugins (see
deploy/ansible/action_plugins and filter_plugins)."""
