-- Platform database schema used by the tests, the local run and the end-to-end tests.
--
-- Times are Unix milliseconds in signed 64-bit columns (the key expiry is a DATETIME read as
-- UTC; a cluster heartbeat is unsigned). Text compares byte for byte: every table uses
-- utf8mb4 with the binary collation, so slugs, hashes and ids are case-sensitive.
-- Unique keys are the ones the upserts and finds of the query catalogue turn on.

SET NAMES utf8mb4 COLLATE utf8mb4_bin;

CREATE TABLE IF NOT EXISTS workspaces (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  org_id VARCHAR(256) NOT NULL,
  name VARCHAR(256) NOT NULL,
  slug VARCHAR(256) NOT NULL,
  k8s_namespace VARCHAR(256) NULL,
  tier VARCHAR(256) NULL,
  stripe_customer_id VARCHAR(256) NULL,
  stripe_subscription_id VARCHAR(256) NULL,
  beta_features JSON NOT NULL DEFAULT ('{}'),
  subscriptions JSON NULL,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  delete_protection BOOLEAN NULL DEFAULT FALSE,
  created_at_m BIGINT NOT NULL DEFAULT 0,
  updated_at_m BIGINT NULL,
  deleted_at_m BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY workspaces_id_idx (id),
  KEY workspaces_org_id_idx (org_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `keys` (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  key_auth_id VARCHAR(256) NOT NULL DEFAULT '',
  hash VARCHAR(256) NOT NULL,
  start VARCHAR(256) NOT NULL DEFAULT '',
  workspace_id VARCHAR(256) NOT NULL,
  for_workspace_id VARCHAR(256) NULL,
  name VARCHAR(256) NULL,
  meta TEXT NULL,
  expires DATETIME(3) NULL,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  last_used_at BIGINT UNSIGNED NOT NULL DEFAULT 0,
  created_at_m BIGINT NOT NULL DEFAULT 0,
  updated_at_m BIGINT NULL,
  deleted_at_m BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY keys_id_idx (id),
  UNIQUE KEY keys_hash_idx (hash),
  KEY keys_workspace_id_idx (workspace_id),
  KEY keys_for_workspace_id_idx (for_workspace_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS permissions (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  name VARCHAR(512) NOT NULL DEFAULT '',
  slug VARCHAR(512) NOT NULL,
  description VARCHAR(512) NULL,
  created_at_m BIGINT NOT NULL DEFAULT 0,
  updated_at_m BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY permissions_id_idx (id),
  UNIQUE KEY permissions_workspace_slug_idx (workspace_id, slug)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS keys_permissions (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  key_id VARCHAR(256) NOT NULL,
  permission_id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  created_at_m BIGINT NOT NULL DEFAULT 0,
  updated_at_m BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY keys_permissions_key_permission_idx (key_id, permission_id),
  KEY keys_permissions_permission_idx (permission_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS quota (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  requests_per_month BIGINT NOT NULL DEFAULT 0,
  logs_retention_days INT NOT NULL DEFAULT 0,
  audit_logs_retention_days INT NOT NULL DEFAULT 0,
  team BOOLEAN NOT NULL DEFAULT FALSE,
  allocated_cpu_millicores_total INT UNSIGNED NOT NULL DEFAULT 0,
  allocated_memory_mib_total INT UNSIGNED NOT NULL DEFAULT 0,
  allocated_storage_mib_total INT UNSIGNED NOT NULL DEFAULT 0,
  max_cpu_millicores_per_instance INT UNSIGNED NOT NULL DEFAULT 0,
  max_memory_mib_per_instance INT UNSIGNED NOT NULL DEFAULT 0,
  max_storage_mib_per_instance INT UNSIGNED NOT NULL DEFAULT 0,
  max_concurrent_builds INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (pk),
  UNIQUE KEY quota_workspace_id_idx (workspace_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS projects (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  name VARCHAR(256) NOT NULL,
  slug VARCHAR(256) NOT NULL,
  depot_project_id VARCHAR(256) NULL,
  delete_protection BOOLEAN NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY projects_id_idx (id),
  UNIQUE KEY projects_workspace_slug_idx (workspace_id, slug)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS apps (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  name VARCHAR(256) NOT NULL,
  slug VARCHAR(256) NOT NULL,
  default_branch VARCHAR(256) NOT NULL DEFAULT 'main',
  current_deployment_id VARCHAR(256) NULL,
  is_rolled_back BOOLEAN NOT NULL DEFAULT FALSE,
  delete_protection BOOLEAN NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY apps_id_idx (id),
  UNIQUE KEY apps_project_slug_idx (project_id, slug),
  KEY apps_workspace_id_idx (workspace_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS environments (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  slug VARCHAR(256) NOT NULL,
  description VARCHAR(512) NOT NULL DEFAULT '',
  delete_protection BOOLEAN NULL DEFAULT FALSE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY environments_id_idx (id),
  UNIQUE KEY environments_app_slug_idx (app_id, slug),
  KEY environments_project_id_idx (project_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS app_build_settings (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  dockerfile VARCHAR(1000) NOT NULL DEFAULT 'Dockerfile',
  docker_context VARCHAR(1000) NOT NULL DEFAULT '.',
  watch_paths JSON NOT NULL DEFAULT ('[]'),
  auto_deploy BOOLEAN NOT NULL DEFAULT TRUE,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY app_build_settings_app_env_idx (app_id, environment_id),
  KEY app_build_settings_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS app_runtime_settings (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  port INT NOT NULL DEFAULT 8080,
  cpu_millicores INT NOT NULL DEFAULT 250,
  memory_mib INT NOT NULL DEFAULT 256,
  storage_mib INT UNSIGNED NOT NULL DEFAULT 0,
  command JSON NOT NULL DEFAULT ('[]'),
  healthcheck JSON NULL,
  shutdown_signal ENUM('SIGTERM','SIGINT','SIGQUIT','SIGKILL') NOT NULL DEFAULT 'SIGTERM',
  upstream_protocol ENUM('http1','h2c') NOT NULL DEFAULT 'http1',
  sentinel_config LONGBLOB NULL,
  openapi_spec_path VARCHAR(1000) NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY app_runtime_settings_app_env_idx (app_id, environment_id),
  KEY app_runtime_settings_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS horizontal_autoscaling_policies (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  replicas_min INT NULL,
  replicas_max INT NULL,
  cpu_threshold SMALLINT NULL,
  memory_threshold SMALLINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY horizontal_autoscaling_policies_id_idx (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS app_regional_settings (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  replicas INT NOT NULL DEFAULT 1,
  horizontal_autoscaling_policy_id VARCHAR(256) NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY app_regional_settings_app_env_region_idx (app_id, environment_id, region_id),
  KEY app_regional_settings_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS app_environment_variables (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL DEFAULT '',
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  `key` VARCHAR(256) NOT NULL,
  value VARCHAR(4096) NOT NULL,
  created_at BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY app_environment_variables_app_env_key_idx (app_id, environment_id, `key`),
  KEY app_environment_variables_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS deployments (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  k8s_name VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  image VARCHAR(512) NULL,
  build_id VARCHAR(256) NULL,
  git_commit_sha VARCHAR(40) NULL,
  git_branch VARCHAR(256) NULL,
  git_commit_message TEXT NULL,
  git_commit_author_handle VARCHAR(256) NULL,
  git_commit_author_avatar_url VARCHAR(512) NULL,
  git_commit_timestamp BIGINT NULL,
  sentinel_config LONGBLOB NULL,
  cpu_millicores INT NOT NULL DEFAULT 0,
  memory_mib INT NOT NULL DEFAULT 0,
  storage_mib INT UNSIGNED NOT NULL DEFAULT 0,
  desired_state ENUM('running','standby','archived') NOT NULL DEFAULT 'running',
  encrypted_environment_variables LONGBLOB NULL,
  command JSON NOT NULL DEFAULT ('[]'),
  port INT NOT NULL DEFAULT 8080,
  shutdown_signal ENUM('SIGTERM','SIGINT','SIGQUIT','SIGKILL') NOT NULL DEFAULT 'SIGTERM',
  upstream_protocol ENUM('http1','h2c') NOT NULL DEFAULT 'http1',
  healthcheck JSON NULL,
  pr_number BIGINT NULL,
  fork_repository_full_name VARCHAR(512) NULL,
  github_deployment_id BIGINT NULL,
  invocation_id VARCHAR(256) NULL,
  status ENUM('pending','starting','building','deploying','network','finalizing','ready','failed',
              'skipped','awaiting_approval','cancelled','stopped','superseded')
    NOT NULL DEFAULT 'pending',
  `trigger` ENUM('manual','github','api','cli','dashboard','velto','rollback','promotion')
    NOT NULL DEFAULT 'manual',
  triggered_by VARCHAR(256) NULL,
  trigger_reason VARCHAR(512) NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY deployments_id_idx (id),
  UNIQUE KEY deployments_k8s_name_idx (k8s_name),
  KEY deployments_workspace_idx (workspace_id),
  KEY deployments_environment_status_idx (environment_id, status),
  KEY deployments_app_env_idx (app_id, environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS deployment_steps (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  deployment_id VARCHAR(256) NOT NULL,
  step ENUM('queued','starting','building','deploying','network','finalizing','ready','failed')
    NOT NULL,
  started_at BIGINT UNSIGNED NOT NULL,
  ended_at BIGINT NULL,
  error TEXT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY deployment_steps_deployment_step_idx (deployment_id, step),
  KEY deployment_steps_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS deployment_changes (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  resource_type ENUM('deployment_topology','sentinel','cilium_network_policy','frontline_route',
                     'deployment')
    NOT NULL,
  resource_id VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (pk),
  KEY deployment_changes_region_pk_idx (region_id, pk)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS deployment_topology (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  deployment_id VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  autoscaling_replicas_min INT UNSIGNED NOT NULL DEFAULT 1,
  autoscaling_replicas_max INT UNSIGNED NOT NULL DEFAULT 1,
  autoscaling_threshold_cpu SMALLINT NULL,
  autoscaling_threshold_memory SMALLINT NULL,
  desired_status ENUM('starting','running','stopping','stopped') NOT NULL,
  version BIGINT UNSIGNED NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY deployment_topology_deployment_region_idx (deployment_id, region_id),
  KEY deployment_topology_region_pk_idx (region_id, pk),
  KEY deployment_topology_workspace_idx (workspace_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS regions (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  name VARCHAR(256) NOT NULL,
  platform VARCHAR(256) NOT NULL,
  can_schedule BOOLEAN NOT NULL DEFAULT TRUE,
  PRIMARY KEY (pk),
  UNIQUE KEY regions_id_idx (id),
  UNIQUE KEY regions_platform_name_idx (platform, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS clusters (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  last_heartbeat_at BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (pk),
  UNIQUE KEY clusters_id_idx (id),
  KEY clusters_region_idx (region_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS instances (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  deployment_id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  k8s_name VARCHAR(256) NOT NULL,
  address VARCHAR(512) NOT NULL,
  cpu_millicores INT NOT NULL,
  memory_mib INT NOT NULL,
  storage_mib INT UNSIGNED NOT NULL DEFAULT 0,
  status ENUM('inactive','pending','running','failed') NOT NULL,
  -- A new instance starts at restart count 0: the exit and crash-loop reports compare with
  -- the stored count, and against NULL the first report of an instance would be dropped.
  container_status JSON NULL DEFAULT ('{"restartCount":0}'),
  PRIMARY KEY (pk),
  UNIQUE KEY instances_id_idx (id),
  UNIQUE KEY instances_k8s_name_region_idx (k8s_name, region_id),
  KEY instances_deployment_idx (deployment_id, region_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS frontline_routes (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  deployment_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  fully_qualified_domain_name VARCHAR(256) NOT NULL,
  sticky ENUM('none','branch','environment','live','deployment') NOT NULL DEFAULT 'none',
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY frontline_routes_id_idx (id),
  UNIQUE KEY frontline_routes_fqdn_idx (fully_qualified_domain_name),
  KEY frontline_routes_deployment_idx (deployment_id),
  KEY frontline_routes_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS sentinels (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  k8s_name VARCHAR(256) NOT NULL,
  k8s_address VARCHAR(512) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  image VARCHAR(512) NOT NULL,
  running_image VARCHAR(512) NOT NULL DEFAULT '',
  desired_state ENUM('running','standby','archived') NOT NULL DEFAULT 'running',
  health ENUM('unknown','paused','healthy','unhealthy') NOT NULL DEFAULT 'unknown',
  desired_replicas INT NOT NULL,
  available_replicas INT NOT NULL DEFAULT 0,
  deploy_status ENUM('idle','progressing','ready','failed') NOT NULL DEFAULT 'idle',
  cpu_millicores INT NOT NULL,
  memory_mib INT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY sentinels_id_idx (id),
  UNIQUE KEY sentinels_k8s_name_idx (k8s_name),
  KEY sentinels_region_pk_idx (region_id, pk),
  KEY sentinels_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS cilium_network_policies (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  deployment_id VARCHAR(256) NOT NULL,
  k8s_name VARCHAR(256) NOT NULL,
  k8s_namespace VARCHAR(256) NOT NULL,
  region_id VARCHAR(256) NOT NULL,
  policy JSON NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY cilium_network_policies_id_idx (id),
  KEY cilium_network_policies_env_region_name_idx (environment_id, region_id, k8s_name),
  KEY cilium_network_policies_region_pk_idx (region_id, pk),
  KEY cilium_network_policies_deployment_idx (deployment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS custom_domains (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  environment_id VARCHAR(256) NOT NULL,
  domain VARCHAR(256) NOT NULL,
  challenge_type ENUM('http-01','dns-01') NOT NULL DEFAULT 'http-01',
  verification_status ENUM('pending','verifying','verified','failed') NOT NULL DEFAULT 'pending',
  verification_token VARCHAR(256) NOT NULL DEFAULT '',
  ownership_verified BOOLEAN NOT NULL DEFAULT FALSE,
  cname_verified BOOLEAN NOT NULL DEFAULT FALSE,
  target_cname VARCHAR(256) NOT NULL DEFAULT '',
  last_checked_at BIGINT NULL,
  check_attempts INT NOT NULL DEFAULT 0,
  verification_error VARCHAR(512) NULL,
  domain_connect_provider VARCHAR(256) NULL,
  domain_connect_url VARCHAR(1024) NULL,
  invocation_id VARCHAR(256) NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY custom_domains_id_idx (id),
  UNIQUE KEY custom_domains_domain_idx (domain),
  KEY custom_domains_workspace_idx (workspace_id),
  KEY custom_domains_environment_idx (environment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS certificates (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  hostname VARCHAR(256) NOT NULL,
  certificate TEXT NOT NULL,
  encrypted_private_key TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY certificates_id_idx (id),
  UNIQUE KEY certificates_hostname_idx (hostname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS acme_users (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  encrypted_key TEXT NOT NULL,
  registration_uri VARCHAR(1024) NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY acme_users_id_idx (id),
  KEY acme_users_workspace_idx (workspace_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS acme_challenges (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  domain_id VARCHAR(256) NOT NULL,
  workspace_id VARCHAR(256) NOT NULL,
  token VARCHAR(256) NOT NULL,
  challenge_type ENUM('HTTP-01','DNS-01') NOT NULL,
  `authorization` VARCHAR(1024) NOT NULL,
  status ENUM('waiting','pending','verified','failed') NOT NULL,
  expires_at BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY acme_challenges_domain_idx (domain_id),
  KEY acme_challenges_token_idx (token),
  KEY acme_challenges_status_idx (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS github_repo_connections (
  pk BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id VARCHAR(256) NOT NULL,
  project_id VARCHAR(256) NOT NULL,
  app_id VARCHAR(256) NOT NULL,
  installation_id BIGINT NOT NULL,
  repository_id BIGINT NOT NULL,
  repository_full_name VARCHAR(512) NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NULL,
  PRIMARY KEY (pk),
  UNIQUE KEY github_repo_connections_app_idx (app_id),
  KEY github_repo_connections_project_idx (project_id),
  KEY github_repo_connections_repo_idx (installation_id, repository_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
